// The lean picture and its changes. Every plane's members are written once
// per picture into one text; a member changed when its text differs from the
// previous picture's, so what goes out is exactly what a client needs to hold
// the same text.
#include "internal/merger/lean.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "internal/common/json_writer.h"
#include "internal/common/strings.h"
#include "internal/merger/json.h"

namespace corvane::merger {
namespace {

using common::JsonWriter;

// The member after which "trail" stands: where the histories stood.
constexpr int kTrailAfter = 26;  // total_messages

// Rounds down, also for times before 1970, so a point's milliseconds never lie after its real
// time.
int64_t UnixMillis(WallTime t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Position points numbered from `from` on (counted over the history's
// life) that are no older than `cutoff_ms`, as [ms, lat, lon, alt, source].
void WriteTrail(JsonWriter& w, const History<PositionPoint>& h, uint64_t from, int64_t cutoff_ms) {
  // The life number of the oldest point still held. With 1037 appended and 500 held it is 537, so
  // `from` = 1030 starts at index 493 and gives the last 7 points. A `from` below it starts at the
  // oldest point left.
  const uint64_t first = h.appended() - h.size();
  size_t i = from > first ? static_cast<size_t>(from - first) : 0;
  // Never more than the newest kTrailLimit points.
  if (h.size() > kTrailLimit) i = std::max(i, h.size() - kTrailLimit);
  w.BeginArray();
  for (; i < h.size(); ++i) {
    const PositionPoint p = h[i];
    const int64_t ms = UnixMillis(p.Time);
    // A point exactly at the cutoff stays. When all are too old, the result is an empty array.
    if (ms < cutoff_ms) continue;
    w.BeginArray();
    w.Int(ms);
    w.Double(p.Latitude);
    w.Double(p.Longitude);
    // Altitude 0 means not known here and goes out as null.
    if (p.Altitude != 0) {
      w.Int(p.Altitude);
    } else {
      w.Null();
    }
    w.String(p.Source.view());
    w.EndArray();
  }
  w.EndArray();
}

// The view borrows from `text` and is good only until that string changes. Index kMembers - 1 is
// fine because `at` has one more entry, marking the end of the last member.
std::string_view Member(const std::string& text, const std::array<uint32_t, LeanStream::kMembers + 1>& at, size_t i) {
  std::string_view m(text.data() + at[i], at[i + 1] - at[i]);
  if (i > 0) m.remove_prefix(1);  // the comma before it
  return m;
}

// Leaves both the message and its "data" object open, so the caller must end with "}}". `type` is
// not escaped and has to be a plain word.
void PutEnvelope(std::string& out, std::string_view type, uint64_t seq, int64_t timestamp) {
  out += R"({"type":")";
  out += type;
  out += R"(","seq":)";
  out += std::to_string(seq);
  out += R"(,"timestamp":)";
  out += std::to_string(timestamp);
  out += R"(,"data":{)";
}

}  // namespace

// With no planes left to compare with, the next Advance writes each aircraft whole and lists none
// as removed. Sources and stats go out again too, as their new text cannot equal an empty one.
void LeanStream::Reset() {
  planes_ = {};
  text_ = {};
  sources_.clear();
  stats_.clear();
}

// Works on locals throughout and touches the stream's own state only after the last check. Old and
// new planes are both in key order, so one walk over the two lists finds what is new, changed or
// gone.
std::optional<LeanStream::Built> LeanStream::Advance(const AircraftMap& aircraft, std::vector<Source> sources,
                                                     const Statistics& stats, int64_t timestamp, bool initial) {
  const int64_t cutoff_ms = (timestamp - kTrailSeconds) * 1000;
  // The new picture's planes in key order.
  std::vector<std::pair<Plane, const AircraftState*>> next;
  next.reserve(aircraft.size());
  for (const auto& [icao, state] : aircraft) {
    // An aircraft refused here but present in the previous picture is reported as removed, just
    // like one that vanished.
    if (keep_ && !keep_(state)) continue;
    auto& [plane, s] = next.emplace_back();
    plane.icao = icao;
    plane.key_len = static_cast<int>(common::FormatICAOInto(plane.key, icao));
    // Counts appended points, not held ones: it keeps growing when a full history stays the same
    // size, so new points are still noticed.
    plane.positions = state.PositionHistory.appended();
    s = &state;
  }
  // Must be the same text order as planes_, or the walk below would report aircraft as both
  // removed and new.
  std::sort(next.begin(), next.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first.key, a.first.key_len) < std::string_view(b.first.key, b.first.key_len);
  });

  std::string text;
  text.reserve(text_.size() + text_.size() / 8);
  bool ok = true;
  {
    JsonWriter w(text);
    for (auto& [plane, s] : next) {
      w.BeginObject();
      w.Flush();
      WriteStateMembers(w, *s, /*histories=*/false, [&](int i) {
        // The writer may still be holding text back; without the flush, text.size() would lag and
        // the mark would cut into another member.
        w.Flush();
        plane.at[static_cast<size_t>(i)] = static_cast<uint32_t>(text.size());
      });
      w.EndObject();
    }
    ok = w.ok();
  }
  // Sorted so that the comparison with the previous text sees changed content and not merely
  // another order from the caller.
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.ID < b.ID; });
  std::string sources_text, stats_text;
  {
    JsonWriter w(sources_text);
    WriteJSON(w, sources);
    ok = ok && w.ok();
  }
  {
    JsonWriter w(stats_text);
    WriteJSON(w, stats);
    ok = ok && w.ok();
  }

  // A plane's whole object, with its trail from point `from` on.
  auto write_whole = [&](std::string& out, const Plane& plane, const AircraftState& s, uint64_t from) {
    out += '"';
    out.append(plane.key, static_cast<size_t>(plane.key_len));
    out += "\":{";
    for (size_t i = 0; i < kMembers; ++i) {
      if (i > 0) out += ',';
      out += Member(text, plane.at, i);
      if (i == kTrailAfter) {
        out += R"(,"trail":)";
        JsonWriter w(out);
        WriteTrail(w, s.PositionHistory, from, cutoff_ms);
        ok = ok && w.ok();
      }
    }
    out += '}';
  };

  Built built;
  // Kept aside until the picture is accepted, so a failed Advance uses up no number.
  const uint64_t seq = seq_ + 1;
  std::string& u = built.update;
  u.reserve(4096 + next.size() * 256);
  PutEnvelope(u, "aircraft_update", seq, timestamp);
  u += R"("aircraft":{)";
  std::string removed;
  bool first_plane = true;
  size_t old = 0;
  for (const auto& [plane, s] : next) {
    const std::string_view key(plane.key, static_cast<size_t>(plane.key_len));
    // Previous keys smaller than this one have no match. With 000001 and 00ABCD before and 00ABCD
    // and 4CA2D6 now, the first is removed, the second compared and the third written whole.
    while (old < planes_.size() && std::string_view(planes_[old].key, planes_[old].key_len) < key) {
      if (!removed.empty()) removed += ',';
      removed += '"';
      removed.append(planes_[old].key, static_cast<size_t>(planes_[old].key_len));
      removed += '"';
      ++old;
    }
    const Plane* before = nullptr;
    if (old < planes_.size() && std::string_view(planes_[old].key, planes_[old].key_len) == key) {
      before = &planes_[old++];
    }
    if (before == nullptr) {
      if (!first_plane) u += ',';
      first_plane = false;
      write_whole(u, plane, *s, 0);
      continue;
    }
    // Only the members that changed, and the points added since.
    const size_t mark = u.size();
    if (!first_plane) u += ',';
    u += '"';
    u += key;
    u += "\":{";
    // Serves twice: a size still equal to it means no comma is needed yet, and at the end that
    // nothing changed.
    const size_t opened = u.size();
    for (size_t i = 0; i < kMembers; ++i) {
      const std::string_view now = Member(text, plane.at, i);
      // Each side is cut with its own offsets, since a longer value earlier in the text shifts
      // everything after it.
      if (now == Member(text_, before->at, i)) continue;
      if (u.size() != opened) u += ',';
      u += now;
    }
    if (plane.positions > before->positions) {
      if (u.size() != opened) u += ',';
      u += R"("trail":)";
      JsonWriter w(u);
      WriteTrail(w, s->PositionHistory, before->positions, cutoff_ms);
      ok = ok && w.ok();
    }
    if (u.size() == opened) {
      // Takes back the comma, key and brace; first_plane is left alone, so the next plane's comma
      // is still right.
      u.resize(mark);  // nothing changed
      continue;
    }
    u += '}';
    first_plane = false;
  }
  for (; old < planes_.size(); ++old) {
    if (!removed.empty()) removed += ',';
    removed += '"';
    removed.append(planes_[old].key, static_cast<size_t>(planes_[old].key_len));
    removed += '"';
  }
  u += R"(},"removed":[)";
  u += removed;
  u += ']';
  if (sources_text != sources_) {
    u += R"(,"sources":)";
    u += sources_text;
  }
  if (stats_text != stats_) {
    u += R"(,"stats":)";
    u += stats_text;
  }
  u += "}}";

  if (initial) {
    std::string& in = built.initial;
    in.reserve(text.size() + next.size() * 2048 + 4096);
    // Has the same seq as the update, so a client starting from this text expects seq + 1 next.
    PutEnvelope(in, "initial_data", seq, timestamp);
    in += R"("aircraft":{)";
    for (size_t k = 0; k < next.size(); ++k) {
      if (k > 0) in += ',';
      write_whole(in, next[k].first, *next[k].second, 0);
    }
    in += R"(},"sources":)";
    in += sources_text;
    in += R"(,"stats":)";
    in += stats_text;
    in += "}}";
  }
  // Checked this late because writing the trails can fail as well.
  if (!ok) return std::nullopt;

  seq_ = seq;
  planes_.clear();
  planes_.reserve(next.size());
  for (auto& [plane, s] : next) planes_.push_back(plane);
  // Has to be replaced together with planes_, whose offsets point into it.
  text_ = std::move(text);
  sources_ = std::move(sources_text);
  stats_ = std::move(stats_text);
  return built;
}

}  // namespace corvane::merger
