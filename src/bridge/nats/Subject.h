// Whether a subject can go into the client's protocol line unchanged and name one
// subject the server delivers.
#pragma once

#include <string>
#include <string_view>

namespace bridge::nats {

// Empty when the subject is fine (an empty subject is left to the client, which refuses
// each publish), else the log line that says what is wrong with it. `largestPayload` is
// the largest message size the stream can produce: its digits share the server's control
// line with the subject.
std::string subjectProblem(std::string_view subject, size_t largestPayload);

}  // namespace bridge::nats
