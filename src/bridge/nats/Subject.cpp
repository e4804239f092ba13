#include "bridge/nats/Subject.h"

namespace bridge::nats {

namespace {

// nats-server's default max_control_line: the server closes the connection of a
// client whose "PUB <subject> <size>" line, after "PUB ", is longer (measured with
// nats-server 2.9: 4091 + " 1454" passes, 4092 + " 1454" does not).
constexpr size_t kServerMaxControlLine = 4096;

size_t digits(size_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

}  // namespace

// The C API takes NUL-terminated text, and the client writes the subject raw into
// the protocol line ("PUB <subject> <size>\r\n"): a NUL would cut it short and
// white space or a control character would change what the server reads. The
// server silently drops a subject with an empty token; '*' and '>' as a token are
// wildcards, and a publish subject names one subject.
std::string subjectProblem(std::string_view subject, size_t largestPayload) {
    for (const char c : subject) {
        if (c == '\0') {
            return "Invalid NATS subject: contains a NUL character";
        }
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ' || u < 0x20U || u == 0x7FU) {
            return "Invalid NATS subject: contains white space or a control character";
        }
    }
    if (subject.empty()) {
        return {};
    }
    const size_t longest = kServerMaxControlLine - 1 - digits(largestPayload);
    if (subject.size() > longest) {
        return "Invalid NATS subject: " + std::to_string(subject.size()) +
               " bytes, longer than the " + std::to_string(longest) +
               " the server's default max_control_line (4096) allows";
    }
    size_t begin = 0;
    while (true) {
        const size_t dot = subject.find('.', begin);
        const std::string_view token = subject.substr(
            begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        if (token.empty()) {
            return "Invalid NATS subject: empty token (a leading, trailing or doubled '.'); "
                   "the server drops such messages";
        }
        if (token == "*" || token == ">") {
            return "Invalid NATS subject: '" + std::string(token) +
                   "' is a wildcard token; a publish subject names one subject";
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        begin = dot + 1;
    }
}

}  // namespace bridge::nats
