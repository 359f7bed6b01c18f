#pragma once

// One table of JSON strictness rules, checked the same way for every record:
// a required key that is missing, null or of the wrong JSON type fails the
// whole read, naming its path; an optional key that is null reads as absent;
// unknown keys are ignored; absent optionals are not written.

#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brevant::testing {

// Values of other JSON types than `value` (an integer also rejects 1.5, true and "1").
inline std::vector<Json> wrongTypes(const Json& value) {
    std::vector<Json> out;
    if (value.is_boolean()) return {Json(1), Json("true"), Json::array()};
    if (value.is_number_integer()) return {Json(1.5), Json(true), Json("1"), Json::object()};
    if (value.is_number()) return {Json(true), Json("1"), Json::array()};
    if (value.is_string()) return {Json(1), Json(false), Json::array()};
    if (value.is_array()) return {Json("x"), Json::object(), Json(1)};
    if (value.is_object()) return {Json("x"), Json::array(), Json(1)};
    return out;
}

// `minimal`: a record with every optional field absent; `full`: the same kind
// of record with every optional field present. `path` is where the record sits.
template <class T> void expectStrictJson(const T& minimal, const T& full, const std::string& path = "record") {
    const Json minimalJson = toJson(minimal);
    const Json fullJson = toJson(full);
    std::set<std::string> required;
    for (auto it = minimalJson.begin(); it != minimalJson.end(); ++it) required.insert(it.key());

    EXPECT_EQ(fromJson<T>(fullJson, path), full) << "full record reads back equal";
    EXPECT_EQ(dumpJSON(toJson(fromJson<T>(fullJson, path))), dumpJSON(fullJson)) << "and writes identically";
    EXPECT_EQ(fromJson<T>(minimalJson, path), minimal);

    for (auto it = fullJson.begin(); it != fullJson.end(); ++it) {
        const std::string key = it.key();
        const bool isRequired = required.count(key) > 0;
        SCOPED_TRACE(key);

        Json missing = fullJson;
        missing.erase(key);
        Json null = fullJson;
        null[key] = nullptr;
        if (isRequired) {
            for (const Json* doc : {&missing, &null}) {
                try {
                    (void)fromJson<T>(*doc, path);
                    ADD_FAILURE() << "a missing or null required key must fail";
                } catch (const JsonError& e) {
                    EXPECT_EQ(e.path(), path + "." + key);
                }
            }
        } else {
            EXPECT_NO_THROW((void)fromJson<T>(missing, path));
            EXPECT_NO_THROW((void)fromJson<T>(null, path));
            EXPECT_EQ(toJson(fromJson<T>(null, path)), missing) << "null optional reads as absent";
        }
        for (const Json& wrong : wrongTypes(*it)) {
            Json doc = fullJson;
            doc[key] = wrong;
            try {
                (void)fromJson<T>(doc, path);
                ADD_FAILURE() << "wrong type " << wrong.dump() << " must fail";
            } catch (const JsonError& e) {
                EXPECT_TRUE(e.path().rfind(path + "." + key, 0) == 0) << e.path();
            }
        }
    }

    Json unknown = fullJson;
    unknown["someFutureKey"] = Json::object({{"x", 1}});
    EXPECT_EQ(fromJson<T>(unknown, path), full) << "unknown keys are ignored";

    EXPECT_THROW((void)fromJson<T>(Json::array(), path), JsonError) << "a record is an object";
}

} // namespace brevant::testing
