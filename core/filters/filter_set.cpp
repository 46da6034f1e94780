#include "core/filters/filter_set.h"

#include "core/platform/error.h"
#include "core/platform/fs.h"
#include "core/platform/json_file.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

namespace kx {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A phone number reduced to its digits (and a leading "+"); none when the text
// holds letters or "@" and so is not a phone number.
std::optional<std::string> phoneDigits(const std::string& s) {
    std::string out;
    bool sawDigit = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isdigit(c)) {
            out.push_back(static_cast<char>(c));
            sawDigit = true;
        } else if (c == '+' && !sawDigit && out.empty()) {
            out.push_back('+');
        } else if (c == ' ' || c == '-' || c == '(' || c == ')' || c == '.') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (!sawDigit) return std::nullopt;
    return out;
}

// Glob matching with "*" and "?" only, iterative (no backtracking blow-up);
// `steps` counts its turns.
bool globMatch(const std::string& text, const std::string& pattern, int64_t& steps) {
    size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        ++steps;
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string kindName(FilterRule::Kind k) {
    switch (k) {
    case FilterRule::Kind::handle: return "handle";
    case FilterRule::Kind::contains: return "contains";
    case FilterRule::Kind::shortcodes: return "all shortcode senders";
    case FilterRule::Kind::pattern: return "pattern";
    }
    return "rule";
}

} // namespace

bool FilterSet::isShortcode(const std::string& handle) {
    if (handle.size() < 3 || handle.size() > 8) return false;
    return std::all_of(handle.begin(), handle.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool FilterSet::ruleMatches(const FilterRule& rule, const FilterSubject& s) {
    return !FilterMatcher({rule}).decide(s).keep;
}

FilterDecision FilterSet::decide(const FilterSubject& subject) const { return FilterMatcher(rules).decide(subject); }

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// Many texts to find at once (Aho-Corasick): one pass over a text tells the
// first rule (the smallest index) whose text occurs in it.
class NeedleSet {
public:
    NeedleSet() : nodes_(1) {}

    void add(const std::string& needle, size_t rule) {
        uint32_t at = 0;
        for (const char c : needle) {
            uint32_t next = child(at, static_cast<unsigned char>(c));
            if (!next) {
                next = static_cast<uint32_t>(nodes_.size());
                nodes_[at].next.emplace_back(static_cast<unsigned char>(c), next);
                nodes_.emplace_back();
            }
            at = next;
        }
        nodes_[at].first = std::min(nodes_[at].first, rule);
    }

    // Links each node to its longest proper suffix that is also a prefix of a
    // text, and carries the first rule along those links.
    void build() {
        std::vector<uint32_t> order{0};
        for (size_t i = 0; i < order.size(); ++i) {
            const uint32_t u = order[i];
            for (const auto& [c, v] : nodes_[u].next) {
                uint32_t f = nodes_[u].fail;
                while (u && f && !child(f, c)) f = nodes_[f].fail;
                const uint32_t g = u ? child(f, c) : 0;
                nodes_[v].fail = g;
                nodes_[v].first = std::min(nodes_[v].first, nodes_[g].first);
                order.push_back(v);
            }
        }
    }

    bool empty() const { return nodes_.size() == 1; }

    size_t firstIn(std::string_view text, int64_t& work) const {
        size_t first = kNone;
        uint32_t at = 0;
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            uint32_t next;
            while (!(next = child(at, c)) && at) {
                at = nodes_[at].fail;
                ++work;
            }
            at = next;
            first = std::min(first, nodes_[at].first);
            ++work;
        }
        return first;
    }

private:
    struct Node {
        std::vector<std::pair<unsigned char, uint32_t>> next;
        uint32_t fail = 0;
        size_t first = kNone;
    };
    uint32_t child(uint32_t at, unsigned char c) const {
        for (const auto& [k, v] : nodes_[at].next)
            if (k == c) return v;
        return 0;
    }
    std::vector<Node> nodes_;
};

// A handle as the handle rule compares it: a phone number by its digits, any
// other text without letter case. Empty for an empty text (it matches nothing).
std::string handleKey(const std::string& s, const std::string& lowered) {
    if (s.empty()) return {};
    if (const auto digits = phoneDigits(s)) return "#" + *digits;
    return "@" + lowered;
}

} // namespace

struct FilterMatcher::Compiled {
    std::vector<FilterRule> rules;
    std::unordered_map<std::string, size_t> handles; // handleKey -> first rule
    size_t shortcodes = kNone;
    NeedleSet anyCase, exactCase;                         // contains rules: lowered values, and case-sensitive ones
    std::vector<std::pair<size_t, std::string>> patterns; // rule, lowered value
};

FilterMatcher::FilterMatcher(const std::vector<FilterRule>& rules) : c_(std::make_unique<Compiled>()) {
    c_->rules = rules;
    for (size_t i = 0; i < rules.size(); ++i) {
        const auto& r = rules[i];
        if (!r.enabled) continue;
        switch (r.kind) {
        case FilterRule::Kind::handle:
            if (!r.value.empty()) c_->handles.emplace(handleKey(r.value, lower(r.value)), i);
            break;
        case FilterRule::Kind::contains:
            if (r.value.empty()) break;
            if (r.caseSensitive) c_->exactCase.add(r.value, i);
            else c_->anyCase.add(lower(r.value), i);
            break;
        case FilterRule::Kind::shortcodes: c_->shortcodes = std::min(c_->shortcodes, i); break;
        case FilterRule::Kind::pattern:
            if (!r.value.empty()) c_->patterns.emplace_back(i, lower(r.value));
            break;
        }
    }
    c_->anyCase.build();
    c_->exactCase.build();
}

FilterMatcher::~FilterMatcher() = default;
FilterMatcher::FilterMatcher(FilterMatcher&&) noexcept = default;
FilterMatcher& FilterMatcher::operator=(FilterMatcher&&) noexcept = default;

bool FilterMatcher::empty() const {
    return c_->handles.empty() && c_->shortcodes == kNone && c_->anyCase.empty() && c_->exactCase.empty() &&
           c_->patterns.empty();
}

FilterDecision FilterMatcher::decide(const FilterSubject& s, int64_t* work) const {
    int64_t looked = 0;
    // The names a handle, shortcode or pattern rule looks at, and beside them in
    // lower case; a contains rule also looks at the display name.
    std::vector<const std::string*> names{&s.conversationKey};
    if (s.handle && !s.handle->empty() && *s.handle != s.conversationKey) names.push_back(&*s.handle);
    std::vector<std::string> lowered;
    for (const auto* n : names) {
        lowered.push_back(lower(*n));
        looked += static_cast<int64_t>(n->size());
    }
    size_t first = kNone;
    for (size_t i = 0; i < names.size(); ++i) {
        if (c_->handles.empty()) break;
        looked += static_cast<int64_t>(names[i]->size());
        if (const auto it = c_->handles.find(handleKey(*names[i], lowered[i])); it != c_->handles.end())
            first = std::min(first, it->second);
    }
    if (c_->shortcodes < first && !s.isGroup &&
        std::any_of(names.begin(), names.end(), [](const std::string* n) { return FilterSet::isShortcode(*n); }))
        first = c_->shortcodes;
    if (!c_->anyCase.empty() || !c_->exactCase.empty()) {
        std::vector<const std::string*> texts = names;
        if (s.displayName) texts.push_back(&*s.displayName);
        for (size_t i = 0; i < texts.size(); ++i) {
            if (!c_->exactCase.empty()) first = std::min(first, c_->exactCase.firstIn(*texts[i], looked));
            if (c_->anyCase.empty()) continue;
            if (i < lowered.size()) first = std::min(first, c_->anyCase.firstIn(lowered[i], looked));
            else first = std::min(first, c_->anyCase.firstIn(lower(*texts[i]), looked));
        }
    }
    for (const auto& [rule, pattern] : c_->patterns) {
        if (rule >= first) break;
        for (const auto& n : lowered)
            if (globMatch(n, pattern, looked)) first = std::min(first, rule);
    }
    if (work) *work += looked;
    if (first == kNone) return {true, std::nullopt, "Archived: no rule matches."};
    const auto& rule = c_->rules[first];
    FilterDecision d;
    d.keep = false;
    d.ruleId = rule.id;
    d.explanation = rule.kind == FilterRule::Kind::shortcodes
                        ? "Skipped by the rule \"all shortcode senders\"."
                        : "Skipped by the rule \"" + kindName(rule.kind) + ": " + rule.value + "\".";
    return d;
}

std::string FilterSet::toJson() const {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : rules) {
        nlohmann::ordered_json o;
        o["id"] = r.id;
        o["kind"] = static_cast<int>(r.kind);
        o["value"] = r.value;
        o["caseSensitive"] = static_cast<int>(r.caseSensitive);
        if (r.note) o["note"] = *r.note;
        o["enabled"] = static_cast<int>(r.enabled);
        arr.push_back(std::move(o));
    }
    nlohmann::ordered_json doc;
    doc["formatVersion"] = 1;
    doc["rules"] = std::move(arr);
    return doc.dump(2) + "\n";
}

std::vector<FilterRule> FilterSet::parseJson(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw Error("the file is not valid JSON (byte " + std::to_string(e.byte) + ")");
    }
    const nlohmann::json* list = &doc;
    if (doc.is_object()) {
        if (doc.contains("formatVersion") &&
            (!doc["formatVersion"].is_number_integer() || doc["formatVersion"].get<int>() > 1))
            throw Error("the file was written by a newer Kelvara (format " + doc["formatVersion"].dump() + ")");
        if (!doc.contains("rules")) throw Error("the file holds no list of rules");
        list = &doc["rules"];
    }
    if (!list->is_array()) throw Error("the file does not hold a list of rules");
    std::vector<FilterRule> out;
    size_t index = 0;
    for (const auto& item : *list) {
        ++index;
        const std::string where = "rule " + std::to_string(index);
        if (!item.is_object()) throw Error(where + " is not an object");
        FilterRule r;
        if (!item.contains("id") || !item["id"].is_string()) throw Error(where + " has no text \"id\"");
        r.id = item["id"].get<std::string>();
        if (!item.contains("kind") || !item["kind"].is_number_integer()) throw Error(where + " has no \"kind\"");
        const int kind = item["kind"].get<int>();
        if (kind < 0 || kind > 3) throw Error(where + " has an unknown kind " + std::to_string(kind));
        r.kind = static_cast<FilterRule::Kind>(kind);
        if (item.contains("value")) {
            if (!item["value"].is_string()) throw Error(where + " has a \"value\" that is not text");
            r.value = item["value"].get<std::string>();
        }
        auto flag = [&](const char* key, uint8_t fallback) -> uint8_t {
            if (!item.contains(key)) return fallback;
            const auto& v = item[key];
            if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
            if (v.is_number_integer()) {
                const auto n = v.get<int64_t>();
                if (n == 0 || n == 1) return static_cast<uint8_t>(n);
            }
            throw Error(where + " has an unreadable \"" + key + "\"");
        };
        r.caseSensitive = flag("caseSensitive", 0);
        r.enabled = flag("enabled", 1);
        if (item.contains("note") && item["note"].is_string()) r.note = item["note"].get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

FilterSet FilterSet::load(const std::filesystem::path& path) {
    FilterSet set;
    std::optional<std::string> bytes;
    try {
        bytes = fs::readFileIfExists(path);
        if (bytes) set.rules = parseJson(*bytes);
    } catch (const Error& e) {
        set.rules.clear();
        set.loadProblem_ = e.what();
    }
    return set;
}

void FilterSet::save(const std::filesystem::path& path) const {
    if (loadProblem_) throw Error(blockedSaveText(path, *loadProblem_));
    fs::createPrivateDirectories(path.parent_path());
    fs::writeFileAtomic(path, toJson());
}

} // namespace kx
