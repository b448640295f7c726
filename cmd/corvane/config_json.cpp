// The configuration file's JSON, decoded field by field so that one value of
// the wrong type costs only that value.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/corvane/config.h"
#include "internal/common/strings.h"

namespace corvane::app {
namespace {

using Json = nlohmann::ordered_json;

using common::EqualFoldASCII;

// What a JSON value is, as a type complaint names it.
std::string Describe(const Json& v) {
  // A number is named together with its value, so 5 reads "number 5", while text and lists give
  // just their kind. The default branch also takes null, which only reaches here as an element of
  // a text list, since the typed decoders return on null before they complain.
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

// Walks one parsed document and writes straight into the caller's record. A complaint does not
// stop the walk, so good values after a bad one still land. The error is not reset, which makes an
// instance good for one document.
class Decoder {
 public:
  const std::string& error() const { return error_; }

  // Members arrive in the order of the text, because ordered_json keeps it. "port" and "Port" are
  // different keys to the parser, so both are visited and the later one wins. A top-level null
  // changes nothing and is no error.
  void DecodeConfig(const Json& v, Config* c) {
    Object(v, "Config", [&](std::string_view key, const Json& val) {
      if (EqualFoldASCII(key, "server")) {
        DecodeServer(val, &c->Server);
      } else if (EqualFoldASCII(key, "sources")) {
        DecodeSources(val, &c->Sources);
      } else if (EqualFoldASCII(key, "settings")) {
        DecodeSettings(val, &c->Settings);
      } else if (EqualFoldASCII(key, "origin")) {
        DecodeOrigin(val, &c->Origin);
      }
    });
  }

 private:
  // Keeps the first complaint and drops later ones. It returns void so that the decoders can leave
  // with `return Fail(...)`.
  void Fail(const Json& v, std::string_view field, std::string_view type) {
    if (error_.empty()) {
      error_ = "json: cannot unmarshal " + Describe(v) + " into field " + std::string(field) + " of type " +
               std::string(type);
    }
  }

  // Calls `member` for each key of an object; null leaves everything as is.
  template <typename F>
  void Object(const Json& v, std::string_view field, F&& member) {
    // Null counts as "not given", so whatever the field held before, a default or an earlier
    // file's value, stays.
    if (v.is_null()) return;
    if (!v.is_object()) return Fail(v, field, "object");
    for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
  }

  void String(const Json& v, std::string_view field, std::string* out) {
    if (v.is_null()) return;
    if (!v.is_string()) return Fail(v, field, "string");
    *out = v.get<std::string>();
  }

  void Int(const Json& v, std::string_view field, int64_t* out) {
    if (v.is_null()) return;
    // The library's integer test is true for unsigned values too, and the parser stores
    // non-negative integers as unsigned. They are split off so that 9223372036854775808 is refused
    // instead of wrapping to a negative. 1e3 is stored as a float and is refused although it is
    // whole.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      Fail(v, field, "int");
    }
  }

  void Float(const Json& v, std::string_view field, double* out) {
    if (v.is_null()) return;
    // Integers pass as well, so a latitude written as 50 becomes 50.0.
    if (!v.is_number()) return Fail(v, field, "float64");
    *out = v.get<double>();
  }

  void Bool(const Json& v, std::string_view field, bool* out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return Fail(v, field, "bool");
    *out = v.get<bool>();
  }

  // An array of texts; a wrong element leaves the whole list as it was.
  void Strings(const Json& v, std::string_view field, std::optional<std::vector<std::string>>* out) {
    // Null leaves the optional unset if it was unset, whereas [] sets it to an empty list; the two
    // mean different things to whoever reads the field.
    if (v.is_null()) return;
    if (!v.is_array()) return Fail(v, field, "[]string");
    std::vector<std::string> list;
    for (const Json& item : v) {
      if (!item.is_string()) return Fail(item, field, "string");
      list.push_back(item.get<std::string>());
    }
    *out = std::move(list);
  }

  // The paths handed down are fixed lower-case texts, so a complaint about "Beast_Out_Port" names
  // server.beast_out_port however the file spelled it.
  void DecodeServer(const Json& v, ServerConfig* s) {
    Object(v, "server", [&](std::string_view key, const Json& val) {
      if (EqualFoldASCII(key, "host")) String(val, "server.host", &s->Host);
      if (EqualFoldASCII(key, "port")) Int(val, "server.port", &s->Port);
      if (EqualFoldASCII(key, "beast_out_port")) Int(val, "server.beast_out_port", &s->BeastOutPort);
      if (EqualFoldASCII(key, "sbs_out_port")) Int(val, "server.sbs_out_port", &s->SbsOutPort);
      if (EqualFoldASCII(key, "tile_url")) String(val, "server.tile_url", &s->TileURL);
      if (EqualFoldASCII(key, "beast_in_port")) Int(val, "server.beast_in_port", &s->BeastInPort);
      if (EqualFoldASCII(key, "beast_in_allow")) Strings(val, "server.beast_in_allow", &s->BeastInAllow);
      if (EqualFoldASCII(key, "beast_in_max_connections")) {
        Int(val, "server.beast_in_max_connections", &s->BeastInMaxConnections);
      }
      if (EqualFoldASCII(key, "max_connections_per_client")) {
        Int(val, "server.max_connections_per_client", &s->MaxConnectionsPerClient);
      }
    });
  }

  void DecodeSources(const Json& v, std::vector<SourceConfig>* list) {
    // Unlike the other sections, a null here empties the list instead of leaving it alone.
    if (v.is_null()) {
      list->clear();
      return;
    }
    if (!v.is_array()) return Fail(v, "sources", "array");
    // Cleared only after the type check, so a wrong-typed value keeps the old list. A valid array
    // replaces earlier entries and does not add to them.
    list->clear();
    for (const Json& item : v) {
      // An element that is not an object still takes its place, empty.
      SourceConfig& s = list->emplace_back();
      // The lambda holds a reference into the vector. That works because this call has finished
      // before the next emplace_back, which may move the elements.
      Object(item, "sources", [&](std::string_view key, const Json& val) {
        if (EqualFoldASCII(key, "id")) String(val, "sources.id", &s.ID);
        if (EqualFoldASCII(key, "name")) String(val, "sources.name", &s.Name);
        if (EqualFoldASCII(key, "host")) String(val, "sources.host", &s.Host);
        if (EqualFoldASCII(key, "port")) Int(val, "sources.port", &s.Port);
        if (EqualFoldASCII(key, "latitude")) Float(val, "sources.latitude", &s.Latitude);
        if (EqualFoldASCII(key, "longitude")) Float(val, "sources.longitude", &s.Longitude);
        if (EqualFoldASCII(key, "altitude")) Float(val, "sources.altitude", &s.Altitude);
        if (EqualFoldASCII(key, "enabled")) Bool(val, "sources.enabled", &s.Enabled);
        if (EqualFoldASCII(key, "listen")) Bool(val, "sources.listen", &s.Listen);
        if (EqualFoldASCII(key, "silence_timeout")) Float(val, "sources.silence_timeout", &s.SilenceTimeout);
      });
    }
  }

  void DecodeSettings(const Json& v, Settings* s) {
    Object(v, "settings", [&](std::string_view key, const Json& val) {
      if (EqualFoldASCII(key, "history_limit")) Int(val, "settings.history_limit", &s->HistoryLimit);
      if (EqualFoldASCII(key, "stale_timeout")) Int(val, "settings.stale_timeout", &s->StaleTimeout);
      if (EqualFoldASCII(key, "update_rate")) Int(val, "settings.update_rate", &s->UpdateRate);
      if (EqualFoldASCII(key, "max_aircraft")) Int(val, "settings.max_aircraft", &s->MaxAircraft);
    });
  }

  void DecodeOrigin(const Json& v, OriginConfig* o) {
    Object(v, "origin", [&](std::string_view key, const Json& val) {
      if (EqualFoldASCII(key, "latitude")) Float(val, "origin.latitude", &o->Latitude);
      if (EqualFoldASCII(key, "longitude")) Float(val, "origin.longitude", &o->Longitude);
      if (EqualFoldASCII(key, "name")) String(val, "origin.name", &o->Name);
    });
  }

  // Empty means no problem so far; a recorded complaint starts with "json: " and so cannot be
  // empty.
  std::string error_;
};

}  // namespace

std::string decodeConfigJSON(const std::string& text, Config* cfg) {
  Json doc;
  try {
    // The whole text is parsed before the record is touched, which is why a syntax error changes
    // nothing, and why a bad number under an unknown key still fails the file.
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    // A syntax error, or a number beyond the double range (out_of_range);
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string msg = e.what();
    // In "[json.exception.parse_error.101] parse error" the bracket is at index 31, so 33
    // characters go and "parse error" remains. The first "] " is the tag's own end; later ones in
    // quoted input are kept.
    if (size_t tag = msg.find("] "); msg.starts_with("[json.exception") && tag != std::string::npos) {
      msg.erase(0, tag + 2);
    }
    return msg;
  }
  Decoder d;
  // From here on a problem no longer means an unchanged record: values of the right type have been
  // written even when an error text is returned.
  d.DecodeConfig(doc, cfg);
  return d.error();
}

}  // namespace corvane::app
