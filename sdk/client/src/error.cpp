/*
 * Turns the SDK's error values into text and sorts them for callers deciding whether to retry or
 * how to react to a size limit. Status codes are looked up in one table, which supplies both the
 * names and the descriptions. VCS errors hold either a status or a payload-too-large record, REST
 * errors are told apart by their kind, and SdkError wraps one of the two and forwards to it.
 * Throughout, to_string gives the message for people, while debug_string shows the structure with
 * quoted fields.
 */
#include "nolu/sdk/error.hpp"

#include <array>

namespace nolu::sdk {

namespace {

struct CodeText {
  std::string_view name;
  std::string_view description;
};

// Indexed by the numeric value of StatusCode, so the order of the rows matters: NOT_FOUND is 5 and
// must stay the sixth row. Moving or dropping a row would silently give other codes the wrong
// text.
constexpr std::array<CodeText, 17> kCodes{{
    {"OK", "The operation completed successfully"},
    {"CANCELLED", "The operation was cancelled"},
    {"UNKNOWN", "Unknown error"},
    {"INVALID_ARGUMENT", "Client specified an invalid argument"},
    {"DEADLINE_EXCEEDED", "Deadline expired before operation could complete"},
    {"NOT_FOUND", "Some requested entity was not found"},
    {"ALREADY_EXISTS", "Some entity that we attempted to create already exists"},
    {"PERMISSION_DENIED", "The caller does not have permission to execute the specified operation"},
    {"RESOURCE_EXHAUSTED", "Some resource has been exhausted"},
    {"FAILED_PRECONDITION", "The system is not in a state required for the operation's execution"},
    {"ABORTED", "The operation was aborted"},
    {"OUT_OF_RANGE", "Operation was attempted past the valid range"},
    {"UNIMPLEMENTED", "Operation is not implemented or not supported"},
    {"INTERNAL", "Internal error"},
    {"UNAVAILABLE", "The service is currently unavailable"},
    {"DATA_LOSS", "Unrecoverable data loss or corruption"},
    {"UNAUTHENTICATED", "The request does not have valid authentication credentials"},
}};

const CodeText& code_text(StatusCode code) noexcept {
  // A negative code wraps to a huge unsigned index, so this one bounds check catches it as well as
  // codes past the table, and both get the UNKNOWN row.
  auto i = static_cast<std::size_t>(code);
  return i < kCodes.size() ? kCodes[i] : kCodes[static_cast<std::size_t>(StatusCode::UNKNOWN)];
}

std::string_view rest_kind_name(RestClientFailure::Kind kind) noexcept {
  switch (kind) {
    case RestClientFailure::Kind::Validation: return "Validation";
    case RestClientFailure::Kind::UrlNotBase: return "UrlNotBase";
    case RestClientFailure::Kind::Request: return "Request";
    case RestClientFailure::Kind::Timeout: return "Timeout";
    case RestClientFailure::Kind::Connect: return "Connect";
    case RestClientFailure::Kind::Transport: return "Transport";
    case RestClientFailure::Kind::Decode: return "Decode";
    case RestClientFailure::Kind::Pagination: return "Pagination";
    case RestClientFailure::Kind::Cancelled: return "Cancelled";
  }
  // Reached only when the value matches no enumerator, for instance after a cast from an integer.
  return "?";
}

}  // namespace

std::string_view status_code_name(StatusCode code) noexcept { return code_text(code).name; }

std::string_view status_code_description(StatusCode code) noexcept { return code_text(code).description; }

StatusCode status_code_from_int(int value) noexcept {
  // Checked before the cast so that an unlisted number never becomes a StatusCode: 16 maps to
  // UNAUTHENTICATED, while 17 and -1 both become UNKNOWN.
  if (value < 0 || value > static_cast<int>(StatusCode::UNAUTHENTICATED)) return StatusCode::UNKNOWN;
  return static_cast<StatusCode>(value);
}

std::string Status::to_string() const {
  // The code appears as its description, not its name; details and metadata are left out here and
  // show up only in debug_string.
  std::string out = fmt::format("code: '{}'", status_code_description(code));
  if (!message.empty()) out += fmt::format(", message: {}", debug_quote(message));
  if (source) out += fmt::format(", source: {}", *source);
  return out;
}

std::string Status::debug_string() const {
  std::string meta;
  for (const auto& [k, v] : metadata) {
    if (!meta.empty()) meta += ", ";
    meta += fmt::format("{}: {}", debug_quote(k), debug_quote(v));
  }
  // Doubled braces are fmt's escape for literal ones, so the triple braces print the joined
  // metadata inside a single pair.
  return fmt::format("Status {{ code: {}, message: {}, details: {} bytes, metadata: {{{}}}, source: {} }}",
                     status_code_name(code), debug_quote(message), details.size(), meta,
                     source ? fmt::format("Some({})", debug_quote(*source)) : std::string("None"));
}

std::optional<StatusCode> VcsError::code() const noexcept {
  if (const Status* s = status()) return s->code;
  return std::nullopt;
}

// Empty when the error holds a status instead. The result is a view, not a copy, so keep the error
// alive while using it.
std::string_view VcsError::payload_message() const noexcept {
  if (const auto* p = std::get_if<PayloadTooLarge>(&value_)) return p->message;
  return {};
}

std::optional<ContentOverLimit> VcsError::content_over_limit() const noexcept {
  if (const auto* p = std::get_if<PayloadTooLarge>(&value_)) return p->content;
  return std::nullopt;
}

// Needs the text as well as the code, because RESOURCE_EXHAUSTED also covers refusals unrelated to
// message size, such as an exhausted quota.
bool is_message_too_large(const Status& status) noexcept {
  return status.code == StatusCode::RESOURCE_EXHAUSTED &&
         status.message.find("message larger than max") != std::string::npos;
}

bool VcsError::is_size_refusal() const noexcept {
  const Status* s = status();
  // Without a status the error is a PayloadTooLarge, which is a size refusal by definition.
  if (s == nullptr) return true;
  // The service names the limit as the client does ("inline payload of
  // {n} bytes exceeds the {limit}-byte per-file limit", "aggregate inline
  // payload of ...").
  if (s->code == StatusCode::INVALID_ARGUMENT) return s->message.find("inline payload of") != std::string::npos;
  return is_message_too_large(*s);
}

std::string VcsError::to_string() const {
  if (const Status* s = status()) return s->to_string();
  return fmt::format("request exceeds VCS apply-ops limits: {}", payload_message());
}

std::string VcsError::debug_string() const {
  if (const Status* s = status()) return fmt::format("Grpc({})", s->debug_string());
  return fmt::format("PayloadTooLarge({})", debug_quote(payload_message()));
}

std::string RestClientFailure::debug_string() const {
  if (cause.empty()) return fmt::format("{}({})", rest_kind_name(kind), debug_quote(message));
  return fmt::format("{}({}, cause: {})", rest_kind_name(kind), debug_quote(message), debug_quote(cause));
}

RestError RestError::http(std::uint16_t status, std::string body) {
  // The split falls between 499 and 500, and everything below it counts as a client error, even a
  // 302. The failure part stays empty for both kinds.
  return RestError(status > 499 ? Kind::ServerError : Kind::ClientError, status, std::move(body), {});
}

std::string RestError::to_string() const {
  switch (kind_) {
    case Kind::ClientError:
    case Kind::ServerError: return fmt::format("http {}: {}", status_, body_);
    case Kind::UnexpectedResponse: return "unexpected REST response status";
    case Kind::Client: return failure_.message;
  }
  return {};
}

std::string RestError::debug_string() const {
  switch (kind_) {
    case Kind::ClientError:
      return fmt::format("ClientError {{ status: {}, body: {} }}", status_, debug_quote(body_));
    case Kind::ServerError:
      return fmt::format("ServerError {{ status: {}, body: {} }}", status_, debug_quote(body_));
    case Kind::UnexpectedResponse: return "UnexpectedResponse";
    case Kind::Client: return fmt::format("Client({})", failure_.debug_string());
  }
  return {};
}

// Decides from the error alone whether another attempt may help. Of the HTTP statuses only 429,
// 502, 503 and 504 qualify, so a plain 500 is final; failures without an HTTP answer are judged by
// their own is_transient.
bool is_retryable_rest(const RestError& error) noexcept {
  switch (error.kind()) {
    case RestError::Kind::ClientError: return error.status() == 429;
    case RestError::Kind::ServerError: {
      auto s = error.status();
      return s == 502 || s == 503 || s == 504;
    }
    case RestError::Kind::UnexpectedResponse: return false;
    case RestError::Kind::Client: return error.failure()->is_transient();
  }
  return false;
}

std::string SdkError::to_string() const {
  if (const auto* r = rest()) return r->to_string();
  // Dereferenced without a check: this relies on an SdkError that is not a REST error holding a
  // VCS one.
  return vcs()->to_string();
}

std::string SdkError::debug_string() const {
  if (const auto* r = rest()) return fmt::format("Rest({})", r->debug_string());
  return fmt::format("Vcs({})", vcs()->debug_string());
}

VcsError::VcsError(const VcsError& other) = default;
VcsError::VcsError(VcsError&& other) noexcept = default;
VcsError& VcsError::operator=(const VcsError& other) = default;
VcsError& VcsError::operator=(VcsError&& other) noexcept = default;
VcsError::~VcsError() = default;
bool operator==(const VcsError& a, const VcsError& b) {
  // The may_have_applied_ flag counts too, so two errors can print the same text and still compare
  // unequal.
  return a.value_ == b.value_ && a.may_have_applied_ == b.may_have_applied_;
}

SdkError::SdkError(const SdkError& other) = default;
SdkError::SdkError(SdkError&& other) noexcept = default;
SdkError& SdkError::operator=(const SdkError& other) = default;
SdkError& SdkError::operator=(SdkError&& other) noexcept = default;
SdkError::~SdkError() = default;
bool operator==(const SdkError& a, const SdkError& b) { return a.value_ == b.value_; }

}  // namespace nolu::sdk
