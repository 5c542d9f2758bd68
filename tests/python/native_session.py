"""What the tests of the filesystem object share: a bound on every await
(against a hang, not a measurement) and a connection to the fake's acme/widgets."""

import asyncio

ROOT = "/acme/widgets"
WAIT = 30  # seconds


def bounded(awaitable):
    return asyncio.wait_for(awaitable, WAIT)


async def connect(native, fake):
    config = native.NoluConfig("acme", "test-key", [native.RepoConfig("widgets")],
                               api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint)
    return await bounded(native._NativeNoluFileSystem.connect(config))
