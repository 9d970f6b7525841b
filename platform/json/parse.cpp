/*
 * Reads JSON text into a Value through the library's SAX interface and gives repeated member names
 * one of three treatments. parse checks the raw bytes first, then drives Builder, which keeps a
 * stack of open containers and, for each open object, whether repeats are kept plus a NameIndex
 * built only when needed. Merging keeps a repeated name at its first position with its last value.
 * has_duplicates and merge_duplicates walk a finished tree to detect or apply that same merge
 * afterwards, and append_member adds a member with no lookup at all.
 */
#include "json/parse.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kiv::json {

namespace {

using Members = Object::Container;

// Direct access to an object's member pairs, which the code below indexes by position and appends
// to.
Members& members_of(Value& object) { return object.get_ref<Object&>(); }

// Objects smaller than this are searched linearly for a repeated name; larger
// ones get a hash index, so that an object of many members parses in linear time.
constexpr std::size_t INDEX_FROM = 16;

// Open-addressing index from member name to position in an object: flat
// slots holding the upper hash bits and the position, so a lookup costs about
// one cache line instead of a chain of nodes.
class NameIndex {
public:
    // An empty slot table means no index has been built yet; place builds it the first time it
    // needs one.
    bool empty() const { return slots_.empty(); }

    void build(const Members& m) {
        // At least 64 slots, and a power of two at or above twice the member count, so masking
        // works as a modulo and the table starts at most half full; e.g. 40 members give
        // ceil_pow2(80) = 128 slots.
        slots_.assign(std::max<std::size_t>(64, ceil_pow2(m.size() * 2)), 0);
        count_ = 0;
        for (std::size_t i = 0; i < m.size(); ++i) insert(hash(m[i].first), i);
    }
    // The position of `key`, or NONE after recording it at position `next`.
    std::size_t find_or_add(const Members& m, const std::string& key, std::size_t next) {
        std::uint64_t h = hash(key);
        std::size_t mask = slots_.size() - 1;
        // Linear probing from the hash's low bits; an empty slot ends the search, and the stored
        // upper 32 bits filter candidates before the full name comparison.
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            std::uint64_t s = slots_[i];
            if (s == 0) break;
            if ((s >> 32) == (h >> 32)) {
                // Slots hold position + 1 in their low 32 bits, so a stored 0 can mean an empty
                // slot.
                std::size_t pos = (s & 0xFFFFFFFFu) - 1;
                if (m[pos].first == key) return pos;
            }
        }
        // A rebuild re-inserts only the members already in m; `next` is not in m yet and is
        // inserted just after, so a caller that gets NONE must append the member at position
        // `next` straight away.
        if ((count_ + 1) * 2 > slots_.size()) {
            build(m);
        }
        insert(h, next);
        return NONE;
    }
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

private:
    static std::size_t ceil_pow2(std::size_t n) {
        std::size_t p = 1;
        while (p < n) p <<= 1;
        return p;
    }
    static std::uint64_t hash(std::string_view k) {
        std::uint64_t h = std::hash<std::string_view>{}(k);
        // the slot keeps the upper 32 bits; mix so that they vary as well
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 32;
        return h;
    }
    void insert(std::uint64_t h, std::size_t pos) {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        // Upper 32 hash bits as a tag, position + 1 below them; the +1 keeps every used slot
        // nonzero.
        slots_[i] = ((h >> 32) << 32) | (static_cast<std::uint64_t>(pos) + 1);
        ++count_;
    }
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

// State for one open object, kept in Builder::objects_ and reached through its Frame; the index
// stays empty until a merging object reaches INDEX_FROM members.
struct OpenObject {
    Value* value;
    bool keep;  // repetitions kept in arrival order
    NameIndex index;
};

// SAX handler building a Value with first-position/last-value merging.
class Builder {
public:
    explicit Builder(Duplicates dups) : dups_(dups) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(std::int64_t i) { return put(Value(i)); }
    bool number_unsigned(std::uint64_t u) { return put(Value(u)); }
    bool number_float(double d, const std::string&) { return put(Value(d)); }
    bool string(std::string& s) { return put(Value(std::move(s))); }
    bool binary(Value::binary_t&) { return fail("binary values are not JSON text"); }

    // depth_ is raised before the object is placed, so the outermost container is depth 1 and
    // keep_top_level keeps repeats only in a root object; an object inside a root array merges.
    // The slot pointer stays valid while the object is open because only the innermost open
    // container receives new elements, so its parent's storage does not grow until it closes.
    bool start_object(std::size_t) {
        if (!deeper()) return false;
        Value* slot = place(Value::object());
        if (!slot) return false;
        bool keep = dups_ == Duplicates::keep_all || (dups_ == Duplicates::keep_top_level && depth_ == 1);
        stack_.push_back(Frame{slot, objects_.size()});
        objects_.push_back(OpenObject{slot, keep, {}});
        return true;
    }
    // The name is held until the next value arrives; place moves it out, pairing each key event
    // with the value that follows it.
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    // No checks: this relies on the parser calling end_object only after a matching start_object.
    bool end_object() {
        objects_.pop_back();
        stack_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        Value* slot = place(Value::array());
        if (!slot) return false;
        stack_.push_back(Frame{slot, NOT_OBJECT});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        --depth_;
        return true;
    }
    // Only the first message is kept, so a depth failure recorded by deeper stays the reported
    // error; returning false stops the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) {
            std::string w = ex.what();
            // drop the library's "[json.exception.parse_error.101] " tag
            auto close = w.find("] ");
            error_ = (w.rfind("[json.exception", 0) == 0 && close != std::string::npos) ? w.substr(close + 2) : w;
        }
        return false;
    }

    Value root;
    std::string error_;
    bool too_deep_ = false;  // the first failure was the depth limit

private:
    static constexpr std::size_t NOT_OBJECT = static_cast<std::size_t>(-1);
    struct Frame {
        Value* value;
        std::size_t object;  // index into objects_, or NOT_OBJECT for an array
    };

    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }
    // Counts the level before testing it, so with MAX_DEPTH 127 the 128th nested container fails;
    // too_deep_ is set only if no earlier error was recorded.
    bool deeper() {
        if (++depth_ <= MAX_DEPTH) return true;
        too_deep_ = error_.empty();
        return fail("nesting deeper than 127 levels");
    }
    bool put(Value v) { return place(std::move(v)) != nullptr; }

    // Stores a value at the current position and returns where it lives.
    Value* place(Value v) {
        // With nothing open the value becomes the root, which happens for the first value event of
        // any text.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& top = stack_.back();
        if (top.object == NOT_OBJECT) {
            auto& arr = top.value->get_ref<Array&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        OpenObject& obj = objects_[top.object];
        Members& m = members_of(*obj.value);
        // In a merging object a repeated name overwrites the earlier value in place, keeping its
        // first position; e.g. {"a":1,"b":2,"a":3} ends as a:3, b:2.
        if (!obj.keep) {
            if (m.size() < INDEX_FROM) {
                for (auto& kv : m) {
                    if (kv.first == key_) {
                        kv.second = std::move(v);
                        return &kv.second;
                    }
                }
            } else {
                // The index is built from all current members the first time the object reaches
                // INDEX_FROM members, and find_or_add then keeps it current by registering each
                // new name at m.size(), the position the emplace_back below fills.
                if (obj.index.empty()) obj.index.build(m);
                std::size_t pos = obj.index.find_or_add(m, key_, m.size());
                if (pos != NameIndex::NONE) {
                    m[pos].second = std::move(v);
                    return &m[pos].second;
                }
            }
        }
        // Reached for new names and for every member of a keeping object.
        m.emplace_back(std::move(key_), std::move(v));
        return &m.back().second;
    }

    Duplicates dups_;
    int depth_ = 0;
    std::string key_;
    std::vector<Frame> stack_;
    std::vector<OpenObject> objects_;
};

// Pairwise scan for small objects, a hash set of name views otherwise; the views point into m's
// names and live only for this call.
bool object_has_repeats(const Members& m) {
    if (m.size() < 2) return false;
    if (m.size() < INDEX_FROM) {
        for (std::size_t i = 1; i < m.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (m[i].first == m[j].first) return true;
        return false;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(m.size() * 2);
    for (const auto& kv : m)
        if (!seen.insert(kv.first).second) return true;
    return false;
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, Duplicates dups) {
    // A leading byte-order mark is refused with its own message before the library sees the text.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return std::unexpected(ParseError{"byte-order mark before the value"});
    // The library's lexer takes a NUL byte for the end of its input, so text after
    // "{}\0" would be ignored; a NUL byte is valid nowhere in JSON text.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(ParseError{"NUL byte in JSON text"});
    try {
        Builder b(dups);
        // strict = true makes any text after the value an error; the last argument false leaves
        // comments unaccepted.
        bool ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false);
        if (!ok)
            return std::unexpected(ParseError{b.error_.empty() ? std::string("invalid JSON") : b.error_, b.too_deep_});
        return std::move(b.root);
    } catch (const std::exception& e) {
        return std::unexpected(ParseError{e.what()});
    }
}

// Recurses into array elements and member values; an object reports its own repeated names before
// anything inside it is examined.
bool has_duplicates(const Value& v) {
    if (v.is_array()) {
        for (const auto& e : v)
            if (has_duplicates(e)) return true;
        return false;
    }
    if (!v.is_object()) return false;
    const Members& m = v.get_ref<const Object&>();
    if (object_has_repeats(m)) return true;
    for (const auto& kv : m)
        if (has_duplicates(kv.second)) return true;
    return false;
}

// A repeating object's list is rebuilt: the first occurrence fixes the position and each later one
// replaces the value, so {"x":[],"y":1,"x":{}} becomes {"x":{},"y":1}. Children are merged after
// their parent, so only surviving values are visited.
void merge_duplicates(Value& v) {
    if (v.is_array()) {
        for (auto& e : v) merge_duplicates(e);
        return;
    }
    if (!v.is_object()) return;
    Members& m = members_of(v);
    if (object_has_repeats(m)) {
        Members out;
        out.reserve(m.size());
        std::unordered_map<std::string, std::size_t> index;
        for (auto& kv : m) {
            auto it = index.find(kv.first);
            if (it != index.end()) {
                out[it->second].second = std::move(kv.second);
            } else {
                index.emplace(kv.first, out.size());
                out.emplace_back(kv.first, std::move(kv.second));
            }
        }
        m.swap(out);
    }
    for (auto& kv : m) merge_duplicates(kv.second);
}

void append_member(Value& object, std::string key, Value value) {
    // A null Value becomes an empty object first, so a writer can start from a default Value; the
    // member is appended even if the name is already there.
    if (object.is_null()) object = Value::object();
    members_of(object).emplace_back(std::move(key), std::move(value));
}

}  // namespace kiv::json
