// JSON forms of the store's records.
#include "internal/merger/json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include "internal/common/strings.h"

namespace corvane::merger {
namespace {

using common::JsonWriter;

// A history names a few sources over and over: escape each name once.
class QuotedNames {
 public:
  // Returns the name quoted and escaped, rewritten only when it differs from the one asked for
  // last: for sources A, A, B, A the writer runs three times. The view points into text_, so it
  // holds only until a call with another name.
  std::string_view Get(SourceName name) {
    if (!(name == last_)) {
      last_ = name;
      text_.clear();
      JsonWriter w(text_);
      w.String(name.view());
    }
    return text_;
  }

 private:
  SourceName last_;
  std::string text_ = "\"\"";
};

// The points of one history kind as its array writes them.
struct PointWriter {
  QuotedNames names;

  // Must give the same text as WriteJSON for the same point; the one difference is that the source
  // comes from the cache through Raw instead of being escaped again by String.
  void operator()(JsonWriter& w, const PositionPoint& p) {
    w.BeginObject();
    w.PlainKey("time");
    w.Time(p.Time);
    w.PlainKey("lat");
    w.Double(p.Latitude);
    w.PlainKey("lon");
    w.Double(p.Longitude);
    w.PlainKey("source");
    w.Raw(names.Get(p.Source));
    w.EndObject();
  }
  void operator()(JsonWriter& w, const SignalPoint& p) {
    w.BeginObject();
    w.PlainKey("time");
    w.Time(p.Time);
    w.PlainKey("signal");
    w.Double(p.Signal);
    w.PlainKey("source");
    w.Raw(names.Get(p.Source));
    w.EndObject();
  }
  // Altitude and speed points carry no source name, so they need no cache and take the common
  // form.
  template <typename T>
  void operator()(JsonWriter& w, const T& p) {
    WriteJSON(w, p);
  }
};

// The text of a full chunk's points, comma separated: histories move on by a
// few points a second, so nearly all of what each push writes was written
// the second before. The times in it hold for the local zone at the time it
// was written (checked at both ends of the chunk).
struct ChunkText final : ChunkMemo {
  std::string text;
  // Offsets just past each point, before the comma that follows it. Points of 10 and 12 characters
  // give 10 and 23.
  std::vector<uint32_t> ends;  // end of each point's text
  long first_zone = 0, last_zone = 0;

  // Cuts out count points with no comma at either end. With ends 10 and 23, the second point alone
  // starts at 10 + 1 = 11 and is 12 long. count must be at least one.
  std::string_view Points(size_t first, size_t count) const {
    const size_t from = first == 0 ? 0 : ends[first - 1] + 1;
    return std::string_view(text).substr(from, ends[first + count - 1] - from);
  }
};

// Finds the chunk's text or makes it on first request; null tells the caller to write the points
// itself. A stored text is never replaced here: while the zones differ from those it was written
// under, the chunk is written point by point, and pointers that other readers hold stay valid.
template <typename Points>
const ChunkText* TextOf(JsonWriter& w, const Points& points, size_t n, std::atomic<ChunkMemo*>& memo,
                        PointWriter& put) {
  const long first_zone = w.ZoneOffset(points[0].Time);
  const long last_zone = w.ZoneOffset(points[n - 1].Time);
  // Acquire pairs with the release in the exchange below: a reader that sees the pointer also sees
  // the finished text.
  if (const auto* known = static_cast<const ChunkText*>(memo.load(std::memory_order_acquire))) {
    return known->first_zone == first_zone && known->last_zone == last_zone ? known : nullptr;
  }
  auto text = std::make_unique<ChunkText>();
  text->first_zone = first_zone;
  text->last_zone = last_zone;
  text->ends.resize(n);
  {
    JsonWriter sub(text->text, w);
    for (size_t i = 0; i < n; ++i) {
      put(sub, points[i]);
      // Flushed after each point so that text.size() is its true end; the comma before the next
      // point is written after this offset is taken.
      sub.Flush();
      text->ends[i] = static_cast<uint32_t>(text->text.size());
    }
    if (!sub.ok()) return nullptr;  // written point by point, so `w` learns of it
  }
  text->text.shrink_to_fit();
  ChunkMemo* expected = nullptr;
  // Only one thread can swap out the null. The winner releases its text to the memo; a loser's own
  // text is freed on return, and the winner's, now in `expected`, is used if its zones fit.
  if (memo.compare_exchange_strong(expected, text.get(), std::memory_order_acq_rel)) return text.release();
  const auto* other = static_cast<const ChunkText*>(expected);  // another reader was first: the same text
  return other->first_zone == first_zone && other->last_zone == last_zone ? other : nullptr;
}

template <typename T>
void WriteHistory(JsonWriter& w, const History<T>& h) {
  // One writer for all runs, so its name cache carries over from chunk to chunk.
  PointWriter put;
  w.BeginArray();
  h.for_each_run([&](const auto& points, size_t first, size_t count, std::atomic<ChunkMemo*>* memo) {
    if (memo != nullptr) {
      // The text is made for the whole chunk, whatever part this run covers, so that histories
      // sharing the chunk can each cut out their own part. A run with first = 3 starts after the
      // third comma.
      if (const ChunkText* text = TextOf(w, points, History<T>::kChunkSize, *memo, put)) {
        w.Raw(text->Points(first, count));
        return;
      }
    }
    for (size_t i = first; i < first + count; ++i) put(w, points[i]);
  });
  w.EndArray();
}

}  // namespace

// Keys and their order have to match PointWriter's version, or the same point would read
// differently inside a history and on its own.
void WriteJSON(JsonWriter& w, const PositionPoint& p) {
  w.BeginObject();
  w.PlainKey("time");
  w.Time(p.Time);
  w.PlainKey("lat");
  w.Double(p.Latitude);
  w.PlainKey("lon");
  w.Double(p.Longitude);
  w.PlainKey("source");
  w.String(p.Source.view());
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const SignalPoint& p) {
  w.BeginObject();
  w.PlainKey("time");
  w.Time(p.Time);
  w.PlainKey("signal");
  w.Double(p.Signal);
  w.PlainKey("source");
  w.String(p.Source.view());
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const AltitudePoint& p) {
  w.BeginObject();
  w.PlainKey("time");
  w.Time(p.Time);
  w.PlainKey("altitude");
  w.Int(p.Altitude);
  w.PlainKey("vrate");
  w.Int(p.VRate);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const SpeedPoint& p) {
  w.BeginObject();
  w.PlainKey("time");
  w.Time(p.Time);
  w.PlainKey("ground_speed");
  w.Int(p.GroundSpeed);
  w.PlainKey("track");
  w.Int(p.Track);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const SourceData& d) {
  w.BeginObject();
  w.PlainKey("source_id");
  w.String(d.SourceID);
  w.PlainKey("signal_level");
  w.Double(d.SignalLevel);
  w.PlainKey("messages");
  w.Int(d.Messages);
  w.PlainKey("last_seen");
  w.Time(d.LastSeen);
  w.PlainKey("distance");
  w.Double(d.Distance);
  w.PlainKey("bearing");
  w.Double(d.Bearing);
  w.PlainKey("update_rate");
  w.Double(d.UpdateRate);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Source& s) {
  w.BeginObject();
  w.PlainKey("id");
  w.String(s.ID);
  w.PlainKey("name");
  w.String(s.Name);
  w.PlainKey("host");
  w.String(s.Host);
  w.PlainKey("port");
  w.Int(s.Port);
  w.PlainKey("latitude");
  w.Double(s.Latitude);
  w.PlainKey("longitude");
  w.Double(s.Longitude);
  w.PlainKey("altitude");
  w.Double(s.Altitude);
  w.PlainKey("active");
  w.Bool(s.Active);
  w.PlainKey("last_seen");
  w.Time(s.LastSeen);
  w.PlainKey("messages");
  w.Int(s.Messages);
  w.PlainKey("aircraft");
  w.Int(s.Aircraft);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const std::vector<Source>& sources) {
  w.BeginArray();
  for (const Source& s : sources) WriteJSON(w, s);
  w.EndArray();
}

// Writes the members without braces, so the caller opens and closes the object. mark, when set,
// gets each member's number just before its key and finally the total, 33, so the text of member k
// lies between the calls for k and k + 1.
void WriteStateMembers(JsonWriter& w, const AircraftState& s, bool histories, const MemberMark& mark) {
  const modes::Aircraft& a = s.Aircraft;
  char icao[12];
  int member = 0;
  // Before each member, for the lean form's change detection.
  auto next = [&] {
    if (mark) mark(member);
    ++member;
  };
  next();
  w.PlainKey("ICAO24");
  w.String(std::string_view(icao, common::FormatICAOInto(icao, a.ICAO24)));
  next();
  w.PlainKey("Callsign");
  w.String(a.Callsign);
  next();
  w.PlainKey("Latitude");
  w.Double(a.Latitude);
  next();
  w.PlainKey("Longitude");
  w.Double(a.Longitude);
  next();
  w.PlainKey("Altitude");
  w.Int(a.Altitude);
  next();
  w.PlainKey("BaroAltitude");
  w.Int(a.BaroAltitude);
  next();
  w.PlainKey("GeomAltitude");
  w.Int(a.GeomAltitude);
  next();
  w.PlainKey("VerticalRate");
  w.Int(a.VerticalRate);
  next();
  w.PlainKey("GroundSpeed");
  w.Int(a.GroundSpeed);
  next();
  w.PlainKey("Track");
  w.Int(a.Track);
  next();
  w.PlainKey("Heading");
  w.Int(a.Heading);
  next();
  w.PlainKey("Category");
  w.String(a.Category);
  next();
  w.PlainKey("Squawk");
  w.String(a.Squawk);
  next();
  w.PlainKey("Emergency");
  w.String(a.Emergency);
  next();
  w.PlainKey("OnGround");
  w.Bool(a.OnGround);
  next();
  w.PlainKey("Alert");
  w.Bool(a.Alert);
  next();
  w.PlainKey("SPI");
  w.Bool(a.SPI);
  next();
  w.PlainKey("NACp");
  w.Uint(a.NACp);
  next();
  w.PlainKey("NACv");
  w.Uint(a.NACv);
  next();
  w.PlainKey("SIL");
  w.Uint(a.SIL);
  next();
  w.PlainKey("SelectedAltitude");
  w.Int(a.SelectedAltitude);
  next();
  w.PlainKey("SelectedHeading");
  w.Double(a.SelectedHeading);
  next();
  w.PlainKey("BaroSetting");
  w.Double(a.BaroSetting);

  next();
  w.PlainKey("sources");
  w.BeginObject();
  for (const auto& [id, data] : s.Sources) {  // kept in ascending key bytes
    w.Key(id);
    WriteJSON(w, data);
  }
  w.EndObject();

  next();
  w.PlainKey("last_update");
  w.Time(s.LastUpdate);
  next();
  w.PlainKey("first_seen");
  w.Time(s.FirstSeen);
  next();
  w.PlainKey("total_messages");
  w.Int(s.TotalMessages);
  // Histories take no number, so distance is 27 with or without them; their text falls in the
  // stretch of total_messages, number 26.
  if (histories) {
    w.PlainKey("position_history");
    WriteHistory(w, s.PositionHistory);
    w.PlainKey("signal_history");
    WriteHistory(w, s.SignalHistory);
    w.PlainKey("altitude_history");
    WriteHistory(w, s.AltitudeHistory);
    w.PlainKey("speed_history");
    WriteHistory(w, s.SpeedHistory);
  }
  next();
  w.PlainKey("distance");
  w.Double(s.Distance);
  next();
  w.PlainKey("bearing");
  w.Double(s.Bearing);
  next();
  w.PlainKey("age");
  w.Double(s.Age);
  next();
  w.PlainKey("mlat_sources");
  // An unset list is written as null, a set but empty one as [].
  if (s.MLATSources) {
    w.BeginArray();
    for (const std::string& m : *s.MLATSources) w.String(m);
    w.EndArray();
  } else {
    w.Null();
  }
  next();
  w.PlainKey("position_source");
  w.String(s.PositionSource);
  next();
  w.PlainKey("update_rate");
  w.Double(s.UpdateRate);
  if (mark) mark(member);
}

void WriteJSON(JsonWriter& w, const AircraftState& s) {
  w.BeginObject();
  WriteStateMembers(w, s, /*histories=*/true, nullptr);
  w.EndObject();
}

// Writes the aircraft that keep accepts, or all when keep is empty, as one object ordered by the
// formatted ICAO text. Items point into m, so m must stay unchanged until the last one is written.
void WriteJSON(JsonWriter& w, const AircraftMap& m, const std::function<bool(const AircraftState&)>& keep) {
  struct Item {
    // The text lives in the item, so sorting moves it along. Views of it are made only at the
    // moment of use, as one kept across the sort could show another item's key.
    char key[12];
    int len;
    const AircraftState* state;
  };
  std::vector<Item> items;
  items.reserve(m.size());
  for (const auto& [icao, state] : m) {
    if (keep && !keep(state)) continue;
    Item& it = items.emplace_back();
    it.len = static_cast<int>(common::FormatICAOInto(it.key, icao));
    it.state = &state;
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::string_view(a.key, a.len) < std::string_view(b.key, b.len);
  });
  w.BeginObject();
  for (const Item& it : items) {
    w.PlainKey(std::string_view(it.key, it.len));
    WriteJSON(w, *it.state);
  }
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const AircraftMap& m) { WriteJSON(w, m, nullptr); }

void WriteJSON(JsonWriter& w, const Statistics& s) {
  w.BeginObject();
  w.PlainKey("active_sources");
  w.Int(s.ActiveSources);
  w.PlainKey("aircraft_by_sources");
  // Keys are compared as decimal text, so 10 comes before 2.
  std::vector<std::pair<std::string, int64_t>> counts;
  counts.reserve(s.AircraftBySources.size());
  // JSON keys are strings: a count of 7 under n = 2 is written as "2":7.
  for (const auto& [n, count] : s.AircraftBySources) counts.emplace_back(std::to_string(n), count);
  std::sort(counts.begin(), counts.end());
  w.BeginObject();
  for (const auto& [key, count] : counts) {
    w.PlainKey(key);
    w.Int(count);
  }
  w.EndObject();
  w.PlainKey("total_aircraft");
  w.Int(s.TotalAircraft);
  w.PlainKey("total_messages");
  w.Int(s.TotalMessages);
  w.EndObject();
}

}  // namespace corvane::merger
