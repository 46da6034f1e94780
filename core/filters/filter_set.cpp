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
// first rule (the smallest index) whose text occurs in it, in any letter case
// when `anyCase`.
class NeedleSet {
public:
    explicit NeedleSet(bool anyCase) : anyCase_(anyCase), nodes_(1) {}

    void add(const std::string& needle, size_t rule) {
        uint32_t at = 0;
        for (const char c : needle) {
            uint32_t next = child(at, fold(c));
            if (!next) {
                next = static_cast<uint32_t>(nodes_.size());
                nodes_[at].next.emplace_back(fold(c), next);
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
            const auto c = fold(ch);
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
    unsigned char fold(char c) const {
        const auto u = static_cast<unsigned char>(c);
        return anyCase_ && u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
    }
    uint32_t child(uint32_t at, unsigned char c) const {
        for (const auto& [k, v] : nodes_[at].next)
            if (k == c) return v;
        return 0;
    }
    bool anyCase_;
    std::vector<Node> nodes_;
};

} // namespace

struct FilterMatcher::Compiled {
    std::vector<FilterRule> rules;
    // Handle rules: phone numbers by their digits, other handles in lower case.
    std::unordered_map<std::string, size_t> phones, texts; // -> first rule
    size_t longestText = 0;                                // no longer name can equal one
    size_t shortcodes = kNone;
    NeedleSet anyCase{true}, exactCase{false};            // contains rules
    std::vector<std::pair<size_t, std::string>> patterns; // rule, lowered value

    // The first handle rule the name matches.
    size_t handleRule(const std::string& name) const {
        auto in = [](const std::unordered_map<std::string, size_t>& map, const std::string& key) {
            const auto it = map.find(key);
            return it == map.end() ? kNone : it->second;
        };
        if (name.empty()) return kNone;
        if (const auto digits = phoneDigits(name)) return in(phones, *digits);
        return name.size() <= longestText ? in(texts, lower(name)) : kNone;
    }
};

FilterMatcher::FilterMatcher(const std::vector<FilterRule>& rules) : c_(std::make_unique<Compiled>()) {
    c_->rules = rules;
    for (size_t i = 0; i < rules.size(); ++i) {
        const auto& r = rules[i];
        if (!r.enabled) continue;
        switch (r.kind) {
        case FilterRule::Kind::handle:
            if (r.value.empty()) break;
            if (const auto digits = phoneDigits(r.value)) {
                c_->phones.emplace(*digits, i);
            } else {
                c_->texts.emplace(lower(r.value), i);
                c_->longestText = std::max(c_->longestText, r.value.size());
            }
            break;
        case FilterRule::Kind::contains:
            if (!r.value.empty()) (r.caseSensitive ? c_->exactCase : c_->anyCase).add(r.value, i);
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
    return c_->phones.empty() && c_->texts.empty() && c_->shortcodes == kNone && c_->anyCase.empty() &&
           c_->exactCase.empty() && c_->patterns.empty();
}

FilterDecision FilterMatcher::decide(const FilterSubject& s, int64_t* work) const {
    int64_t looked = 0;
    // The names a handle, shortcode or pattern rule looks at; a contains rule
    // also looks at the display name.
    std::vector<const std::string*> names{&s.conversationKey};
    if (s.handle && !s.handle->empty() && *s.handle != s.conversationKey) names.push_back(&*s.handle);
    size_t first = kNone;
    if (!c_->phones.empty() || !c_->texts.empty())
        for (const auto* n : names) {
            looked += static_cast<int64_t>(n->size());
            first = std::min(first, c_->handleRule(*n));
        }
    if (c_->shortcodes < first && !s.isGroup &&
        std::any_of(names.begin(), names.end(), [](const std::string* n) { return FilterSet::isShortcode(*n); }))
        first = c_->shortcodes;
    std::vector<const std::string*> texts = names;
    if (s.displayName) texts.push_back(&*s.displayName);
    for (const auto* set : {&c_->anyCase, &c_->exactCase})
        if (!set->empty())
            for (const auto* t : texts) first = std::min(first, set->firstIn(*t, looked));
    if (!c_->patterns.empty() && c_->patterns.front().first < first) {
        std::vector<std::string> lowered;
        for (const auto* n : names) lowered.push_back(lower(*n));
        for (const auto& [rule, pattern] : c_->patterns) {
            if (rule >= first) break;
            for (const auto& n : lowered)
                if (globMatch(n, pattern, looked)) first = std::min(first, rule);
        }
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
