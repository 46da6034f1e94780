#include "core/platform/storage_names.h"

#include <algorithm>

namespace kx {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

} // namespace

std::optional<std::string> bucketNameProblem(const std::string& b) {
    const std::string rule = "the bucket name is not valid: it must be 3 to 63 lower-case letters, digits, dots or "
                             "dashes, beginning and ending with a letter or digit";
    if (b.size() < 3 || b.size() > 63) return rule;
    for (char c : b)
        if (!isLowerAlnum(c) && c != '.' && c != '-') return rule;
    if (!isLowerAlnum(b.front()) || !isLowerAlnum(b.back())) return rule;
    if (b.find("..") != std::string::npos || b.find(".-") != std::string::npos || b.find("-.") != std::string::npos)
        return rule;
    if (std::all_of(b.begin(), b.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return std::string("the bucket name is not valid: it must not look like an IP address");
    return std::nullopt;
}

std::optional<std::string> regionProblem(const std::string& r) {
    const std::string rule =
        "the region is not valid: it must be lower-case letters, digits and dashes, like us-east-1";
    if (r.empty() || r.size() > 40) return rule;
    for (char c : r)
        if (!isLowerAlnum(c) && c != '-') return rule;
    if (r.front() == '-' || r.back() == '-') return rule;
    return std::nullopt;
}

} // namespace kx
