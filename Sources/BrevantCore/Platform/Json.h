#pragma once

// Strict JSON coding of the engine's records.
//
// Rules: a record is an object keyed by its field names. Required fields that
// are missing, null or of the wrong JSON type fail the whole document; a null
// optional reads as absent; unknown keys are ignored; absent optionals are not
// written; output is compact. Integers accept only JSON integers (1.5, true and
// "1" fail), booleans only true/false, dates any number. Errors name the path of
// the value that failed, for example "accounts[2].imapSecurity".
//
// A record opts in with two members:
//     Json toJson() const;                         // built with JsonWriter
//     static T fromJson(const JsonObject& object); // read with JsonObject
// An enum opts in by specialising EnumCases<E> (see BREVANT_ENUM_CASES).

#include "Platform/Date.h"
#include "Platform/UUID.h"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brevant {

using Json = nlohmann::ordered_json;

// A document that does not decode. what() is "path: reason".
class JsonError : public std::runtime_error {
public:
    JsonError(std::string path, std::string reason)
        : std::runtime_error(path.empty() ? reason : path + ": " + reason), path_(std::move(path)),
          reason_(std::move(reason)) {}
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// ---- Enums with string raw values ----

template <class E> struct EnumCases; // specialise: static constexpr std::array<std::pair<E, std::string_view>, N> values

template <class E>
concept RawEnum = std::is_enum_v<E> && requires { EnumCases<E>::values; };

template <RawEnum E> constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : EnumCases<E>::values)
        if (c == value) return raw;
    return {};
}

template <RawEnum E> constexpr std::optional<E> fromRaw(std::string_view raw) {
    for (const auto& [c, r] : EnumCases<E>::values)
        if (r == raw) return c;
    return std::nullopt;
}

// Every case in declaration order.
template <RawEnum E> std::vector<E> allCases() {
    std::vector<E> out;
    for (const auto& [c, raw] : EnumCases<E>::values) out.push_back(c);
    return out;
}

// BREVANT_ENUM_CASES(MailSecurity, {MailSecurity::tls, "TLS"}, {MailSecurity::startTLS, "STARTTLS"})
#define BREVANT_ENUM_CASES(E, ...)                                                                           \
    template <> struct EnumCases<E> {                                                                        \
        static constexpr auto values = std::to_array<std::pair<E, std::string_view>>({__VA_ARGS__});         \
    }

// ---- Coders ----

template <class T> struct JsonCoding; // encode(const T&) -> Json, decode(const Json&, const std::string& path) -> T

template <class T> Json toJson(const T& value) { return JsonCoding<T>::encode(value); }
template <class T> T fromJson(const Json& json, const std::string& path = {}) {
    return JsonCoding<T>::decode(json, path);
}

namespace jsondetail {
inline std::string typeName(const Json& json) {
    if (json.is_null()) return "null";
    return json.type_name();
}
[[noreturn]] inline void mismatch(const Json& json, const std::string& path, std::string_view expected) {
    throw JsonError(path, "expected " + std::string(expected) + ", found " + typeName(json));
}
inline std::string member(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}
inline std::string element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}
} // namespace jsondetail

class JsonObject;

template <class T>
concept JsonRecord = requires(const T& value, const JsonObject& object) {
    { value.toJson() } -> std::same_as<Json>;
    { T::fromJson(object) } -> std::same_as<T>;
};

// ---- Reading a checked text without a document tree ----
//
// A JSON text that checkJSONText() accepted is read in place: records are
// decoded straight from the text, one value at a time, so that reading takes
// little memory beyond the text and the records it makes. The results and
// errors are the same as decoding the text's document tree.
namespace jsontext {

// One whole JSON value inside a checked text (no white space around it).
using Span = std::string_view;

// The end of the value that begins at `p`.
const char* valueEnd(const char* p, const char* end);
// Calls `each(key, value)` for the members of an object in text order; the
// key is the raw text between its quotes.
void forEachMember(Span object, const std::function<void(Span key, Span value)>& each);
// Calls `each(value)` for the elements of an array in order.
void forEachElement(Span array, const std::function<void(Span value)>& each);
std::size_t elementCount(Span array);
// A raw key with its escapes decoded.
std::string keyText(Span key);
bool isNull(Span value);
// The value as a small document: scalars as they are; an object or array
// as an empty one of its kind, enough to name its type in an error.
Json standIn(Span value);

template <class T> T decode(Span value, const std::string& path);

} // namespace jsontext

// Read access to one JSON object, with its path for error messages: an
// object of a document tree, or one inside a checked text.
class JsonObject {
public:
    JsonObject(const Json& json, std::string path) : json_(&json), path_(std::move(path)) {
        if (!json_->is_object()) jsondetail::mismatch(*json_, path_, "an object");
    }
    // An object of a checked text (the span must be one).
    JsonObject(jsontext::Span object, std::string path) : path_(std::move(path)) {
        jsontext::forEachMember(
            object, [&](jsontext::Span key, jsontext::Span value) { members_.emplace_back(key, value); });
    }

    const std::string& path() const { return path_; }

    template <class T> T required(std::string_view key) const {
        if (json_) {
            auto it = json_->find(key);
            if (it == json_->end())
                throw JsonError(jsondetail::member(path_, key), "required key is missing");
            if (it->is_null()) throw JsonError(jsondetail::member(path_, key), "required value is null");
            return JsonCoding<T>::decode(*it, jsondetail::member(path_, key));
        }
        auto value = member(key);
        if (!value) throw JsonError(jsondetail::member(path_, key), "required key is missing");
        if (jsontext::isNull(*value))
            throw JsonError(jsondetail::member(path_, key), "required value is null");
        return jsontext::decode<T>(*value, jsondetail::member(path_, key));
    }

    template <class T> std::optional<T> optional(std::string_view key) const {
        if (json_) {
            auto it = json_->find(key);
            if (it == json_->end() || it->is_null()) return std::nullopt;
            return JsonCoding<T>::decode(*it, jsondetail::member(path_, key));
        }
        auto value = member(key);
        if (!value || jsontext::isNull(*value)) return std::nullopt;
        return jsontext::decode<T>(*value, jsondetail::member(path_, key));
    }

private:
    // The value of the last member named `key` (a document tree keeps the last).
    std::optional<jsontext::Span> member(std::string_view key) const;

    const Json* json_ = nullptr;
    std::string path_;
    std::vector<std::pair<jsontext::Span, jsontext::Span>> members_;
};

// Builds one record's object in field order; absent optionals are left out.
class JsonWriter {
public:
    template <class T> JsonWriter& field(std::string_view key, const T& value) {
        object_[std::string(key)] = JsonCoding<T>::encode(value);
        return *this;
    }
    template <class T> JsonWriter& field(std::string_view key, const std::optional<T>& value) {
        if (value) object_[std::string(key)] = JsonCoding<T>::encode(*value);
        return *this;
    }
    Json take() { return std::move(object_); }

private:
    Json object_ = Json::object();
};

template <> struct JsonCoding<bool> {
    static Json encode(bool value) { return value; }
    static bool decode(const Json& json, const std::string& path) {
        if (!json.is_boolean()) jsondetail::mismatch(json, path, "a boolean");
        return json.get<bool>();
    }
};

// A JSON integer that fits in 64 bits; absent for anything else (fractions,
// other types, integers out of range), for readers that never throw.
inline std::optional<std::int64_t> jsonInteger(const Json& json) {
    if (json.is_number_unsigned()) {
        auto v = json.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (json.is_number_integer()) return json.get<std::int64_t>();
    return std::nullopt;
}

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct JsonCoding<T> {
    static Json encode(T value) { return value; }
    static T decode(const Json& json, const std::string& path) {
        if (json.is_number_unsigned()) {
            auto v = json.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw JsonError(path, "integer out of range");
            return static_cast<T>(v);
        }
        if (!json.is_number_integer()) jsondetail::mismatch(json, path, "an integer");
        auto v = json.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                throw JsonError(path, "integer out of range");
        } else {
            if (v < 0) throw JsonError(path, "integer out of range");
        }
        return static_cast<T>(v);
    }
};

template <> struct JsonCoding<double> {
    static Json encode(double value) { return value; }
    static double decode(const Json& json, const std::string& path) {
        if (!json.is_number()) jsondetail::mismatch(json, path, "a number");
        return json.get<double>();
    }
};

template <> struct JsonCoding<std::string> {
    static Json encode(const std::string& value) { return value; }
    static std::string decode(const Json& json, const std::string& path) {
        if (!json.is_string()) jsondetail::mismatch(json, path, "a string");
        return json.get<std::string>();
    }
};

template <> struct JsonCoding<Date> {
    static Json encode(Date value) { return value.seconds; }
    static Date decode(const Json& json, const std::string& path) {
        return Date(JsonCoding<double>::decode(json, path));
    }
};

template <> struct JsonCoding<UUID> {
    static Json encode(const UUID& value) { return value.string(); }
    static UUID decode(const Json& json, const std::string& path) {
        auto text = JsonCoding<std::string>::decode(json, path);
        auto id = UUID::parse(text);
        if (!id) throw JsonError(path, "not a UUID: \"" + text + "\"");
        return *id;
    }
};

template <RawEnum E> struct JsonCoding<E> {
    static Json encode(E value) { return std::string(rawValue(value)); }
    static E decode(const Json& json, const std::string& path) {
        auto text = JsonCoding<std::string>::decode(json, path);
        auto value = fromRaw<E>(text);
        if (!value) throw JsonError(path, "unknown value \"" + text + "\"");
        return *value;
    }
};

template <class T> struct JsonCoding<std::vector<T>> {
    static Json encode(const std::vector<T>& values) {
        Json out = Json::array();
        for (const auto& v : values) out.push_back(JsonCoding<T>::encode(v));
        return out;
    }
    static std::vector<T> decode(const Json& json, const std::string& path) {
        if (!json.is_array()) jsondetail::mismatch(json, path, "an array");
        std::vector<T> out;
        out.reserve(json.size());
        std::size_t i = 0;
        for (const auto& v : json) {
            auto p = jsondetail::element(path, i++);
            if (v.is_null()) throw JsonError(p, "element is null");
            out.push_back(JsonCoding<T>::decode(v, p));
        }
        return out;
    }
};

template <class T> struct JsonCoding<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& values) {
        Json out = Json::object();
        for (const auto& [k, v] : values) out[k] = JsonCoding<T>::encode(v);
        return out;
    }
    static std::map<std::string, T> decode(const Json& json, const std::string& path) {
        if (!json.is_object()) jsondetail::mismatch(json, path, "an object");
        std::map<std::string, T> out;
        for (auto it = json.begin(); it != json.end(); ++it) {
            auto p = jsondetail::member(path, it.key());
            if (it->is_null()) throw JsonError(p, "value is null");
            out.insert_or_assign(it.key(), JsonCoding<T>::decode(*it, p));
        }
        return out;
    }
};

template <JsonRecord T> struct JsonCoding<T> {
    static Json encode(const T& value) { return value.toJson(); }
    static T decode(const Json& json, const std::string& path) { return T::fromJson(JsonObject(json, path)); }
};

// ---- Decoding from a checked text ----

namespace jsontext {

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// The members of an object as a document tree lists them: in the order of
// their keys' first appearance, each with the value of its last appearance.
std::vector<std::pair<std::string, Span>> treeMembers(Span object);

template <class T> T decode(Span value, const std::string& path) {
    if constexpr (IsVector<T>::value) {
        using Element = typename T::value_type;
        if (value.front() != '[') return JsonCoding<T>::decode(standIn(value), path);
        T out;
        out.reserve(elementCount(value));
        std::size_t index = 0;
        forEachElement(value, [&](Span element) {
            auto elementPath = jsondetail::element(path, index++);
            if (isNull(element)) throw JsonError(elementPath, "element is null");
            out.push_back(decode<Element>(element, elementPath));
        });
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        using Value = typename T::mapped_type;
        if (value.front() != '{') return JsonCoding<T>::decode(standIn(value), path);
        T out;
        for (auto& [key, member] : treeMembers(value)) {
            auto memberPath = jsondetail::member(path, key);
            if (isNull(member)) throw JsonError(memberPath, "value is null");
            out.insert_or_assign(std::move(key), decode<Value>(member, memberPath));
        }
        return out;
    } else if constexpr (JsonRecord<T>) {
        if (value.front() != '{') return JsonCoding<T>::decode(standIn(value), path);
        return T::fromJson(JsonObject(value, path));
    } else if constexpr (std::is_same_v<T, std::string>) {
        // The common case without a detour: a string without escapes.
        if (value.front() == '"' && value.find('\\') == Span::npos)
            return std::string(value.substr(1, value.size() - 2));
        return JsonCoding<T>::decode(standIn(value), path);
    } else {
        return JsonCoding<T>::decode(standIn(value), path);
    }
}

} // namespace jsontext

// ---- Text ----

// Compact text; throws JsonError if a string holds invalid UTF-8.
std::string dumpJSON(const Json& json);
// Parses text; throws JsonError with the parser's position on malformed JSON.
Json parseJSON(std::string_view text);

template <class T> std::string encodeJSON(const T& value) { return dumpJSON(toJson(value)); }
template <class T> T decodeJSON(std::string_view text) { return fromJson<T>(parseJSON(text)); }

// One line of a tool's JSON-lines output read as an event: its object, or a
// discarded value when the line is not one (not an object, malformed, or
// nested deeper than kMaxEventDepth; such a line is never parsed, so it
// costs no memory). Bytes that are not UTF-8 and escapes that name no
// character (a lone surrogate, "\x") are read as U+FFFD, so that one odd
// character never costs a whole event.
inline constexpr std::size_t kMaxEventDepth = 64;
Json parseEventLine(std::string_view line);

// Checks that the text is one valid JSON value, without building it; throws
// the JsonError parseJSON() throws for the same text.
void checkJSONText(std::string_view text);
// decodeJSON without a document tree: the same record or the same JsonError,
// in memory that stays close to the text's size plus the record's own.
template <class T> T readJSON(std::string_view text) {
    checkJSONText(text);
    std::string_view value = text;
    while (!value.empty() &&
           (value.front() == ' ' || value.front() == '\t' || value.front() == '\n' || value.front() == '\r'))
        value.remove_prefix(1);
    value =
        value.substr(0, static_cast<std::size_t>(
                            jsontext::valueEnd(value.data(), value.data() + value.size()) - value.data()));
    return jsontext::decode<T>(value, {});
}

// Writes one record's object as compact text in field order, lists and maps
// element by element, so that no tree of the whole record is made. The text
// is the one dumpJSON() gives for JsonWriter's object of the same fields.
class JsonTextWriter {
public:
    explicit JsonTextWriter(std::string& out) : out_(out) { out_ += '{'; }
    template <class T> JsonTextWriter& field(std::string_view key, const T& value) {
        out_ += first_ ? "" : ",";
        first_ = false;
        out_ += dumpJSON(Json(key));
        out_ += ':';
        write(value);
        return *this;
    }
    template <class T> JsonTextWriter& field(std::string_view key, const std::optional<T>& value) {
        if (value) field(key, *value);
        return *this;
    }
    // Closes the object.
    void finish() { out_ += '}'; }

private:
    template <class T> void write(const T& value) {
        if constexpr (jsontext::IsVector<T>::value) {
            out_ += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out_ += ',';
                first = false;
                write(element);
            }
            out_ += ']';
        } else if constexpr (jsontext::IsStringMap<T>::value) {
            out_ += '{';
            bool first = true;
            for (const auto& [key, element] : value) {
                if (!first) out_ += ',';
                first = false;
                out_ += dumpJSON(Json(key));
                out_ += ':';
                write(element);
            }
            out_ += '}';
        } else {
            out_ += dumpJSON(JsonCoding<T>::encode(value));
        }
    }

    std::string& out_;
    bool first_ = true;
};

} // namespace brevant
