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

// Read access to one JSON object, with its path for error messages.
class JsonObject {
public:
    JsonObject(const Json& json, std::string path) : json_(json), path_(std::move(path)) {
        if (!json_.is_object()) jsondetail::mismatch(json_, path_, "an object");
    }

    const std::string& path() const { return path_; }

    template <class T> T required(std::string_view key) const {
        auto it = json_.find(key);
        if (it == json_.end()) throw JsonError(jsondetail::member(path_, key), "required key is missing");
        if (it->is_null()) throw JsonError(jsondetail::member(path_, key), "required value is null");
        return JsonCoding<T>::decode(*it, jsondetail::member(path_, key));
    }

    template <class T> std::optional<T> optional(std::string_view key) const {
        auto it = json_.find(key);
        if (it == json_.end() || it->is_null()) return std::nullopt;
        return JsonCoding<T>::decode(*it, jsondetail::member(path_, key));
    }

private:
    const Json& json_;
    std::string path_;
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

// ---- Text ----

// Compact text; throws JsonError if a string holds invalid UTF-8.
std::string dumpJSON(const Json& json);
// Parses text; throws JsonError with the parser's position on malformed JSON.
Json parseJSON(std::string_view text);

template <class T> std::string encodeJSON(const T& value) { return dumpJSON(toJson(value)); }
template <class T> T decodeJSON(std::string_view text) { return fromJson<T>(parseJSON(text)); }

} // namespace brevant
