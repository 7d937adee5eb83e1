// The program's JSON: nlohmann's ordered_json documents (fields in the order they were set), written
// with every floating-point number as the shortest text that reads back as the same 32-bit float.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelm {

using Json = nlohmann::ordered_json;

// Sets the fields of an object in a fixed order. On an object that was filled before with the same
// fields the values are replaced in place, so that a report of many like lines builds its document
// once; a field of another name there drops it and the fields after it.
class JsonFields {
  public:
    // `object` becomes an object if it is not one.
    explicit JsonFields(Json& object);
    // The value of the next field, `name`.
    Json& operator[](const char* name);

  private:
    Json::object_t::Container& fields_;  // the fields in their order, without the lookup by name
    std::size_t next_ = 0;
};

// Appends `value` to `out` as compact JSON (no blanks). A floating-point number is taken as the 32-bit
// value it holds (the program's numbers are) and written as std::to_chars writes that float: the
// shortest text that reads back as it, "101" for a whole number, "0.06" for 0.0599999987; one that is
// not finite is written as null. Strings are written as nlohmann writes them, invalid UTF-8 replaced.
void appendJson(std::string& out, const Json& value);

}  // namespace kelm
