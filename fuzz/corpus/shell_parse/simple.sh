echo hi; echo err >&2; exit 3
