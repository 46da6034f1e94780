#pragma once
// The naming rules of object stores reached through the S3 API, for every value
// that comes from outside (a form, a link code) before it names a bucket or a
// region in a request or on a screen.
#include <optional>
#include <string>

namespace kx {

// Why a bucket name is refused (a sentence fragment naming the field), or none.
// A name is 3 to 63 lower-case letters, digits, dots or dashes, begins and ends
// with a letter or digit, has no ".." ".-" "-." and does not look like an IP address.
std::optional<std::string> bucketNameProblem(const std::string& bucket);
// Why a region is refused, or none: lower-case letters, digits and dashes, at
// most 40, neither beginning nor ending with a dash ("us-east-1", "auto").
std::optional<std::string> regionProblem(const std::string& region);

} // namespace kx
