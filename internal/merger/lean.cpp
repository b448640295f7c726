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

void LeanStream::Reset() {
  planes_ = {};
  text_ = {};
  next_ = {};
  next_text_ = {};
  trails_ = {};
  sources_.clear();
  stats_.clear();
}

std::optional<LeanStream::Built> LeanStream::Advance(const AircraftMap& aircraft, std::vector<Source> sources,
                                                     const Statistics& stats, int64_t timestamp, bool initial) {
  Begin(timestamp, initial);
  for (const auto& [icao, state] : aircraft) Add(icao, state, state.PositionHistory);
  return Finish(std::move(sources), stats);
}

void LeanStream::Begin(int64_t timestamp, bool initial) {
  timestamp_ = timestamp;
  initial_ = initial;
  ok_ = true;
  next_.clear();
  next_.reserve(planes_.size() + planes_.size() / 8);
  next_text_.clear();
  next_text_.reserve(text_.size() + text_.size() / 8);
  trails_.clear();
}

void LeanStream::Add(uint32_t icao, const AircraftState& state, const History<PositionPoint>& positions) {
  if (keep_ && !keep_(state)) return;
  const int64_t cutoff_ms = (timestamp_ - kTrailSeconds) * 1000;
  Next& n = next_.emplace_back();
  Plane& plane = n.plane;
  plane.icao = icao;
  plane.key_len = static_cast<int>(common::FormatICAOInto(plane.key, icao));
  plane.positions = positions.appended();
  {
    JsonWriter w(next_text_);
    w.BeginObject();
    w.Flush();
    WriteStateMembers(w, state, /*histories=*/false, [&](int i) {
      w.Flush();
      plane.at[static_cast<size_t>(i)] = static_cast<uint32_t>(next_text_.size());
    });
    w.EndObject();
    ok_ = ok_ && w.ok();
  }
  // The previous picture's planes are in key order.
  const std::string_view key(plane.key, static_cast<size_t>(plane.key_len));
  const auto before = std::lower_bound(planes_.begin(), planes_.end(), key, [](const Plane& p, std::string_view k) {
    return std::string_view(p.key, static_cast<size_t>(p.key_len)) < k;
  });
  n.known = before != planes_.end() && std::string_view(before->key, static_cast<size_t>(before->key_len)) == key;
  auto trail = [&](uint64_t from, uint32_t& at, uint32_t& end) {
    at = static_cast<uint32_t>(trails_.size());
    {
      JsonWriter w(trails_);
      WriteTrail(w, positions, from, cutoff_ms);
      ok_ = ok_ && w.ok();
    }
    end = static_cast<uint32_t>(trails_.size());
  };
  if (!n.known) {
    trail(0, n.trail_at, n.trail_end);
    n.whole_at = n.trail_at;
    n.whole_end = n.trail_end;
    return;
  }
  if (plane.positions > before->positions) trail(before->positions, n.trail_at, n.trail_end);
  if (initial_) trail(0, n.whole_at, n.whole_end);
}

std::optional<LeanStream::Built> LeanStream::Finish(std::vector<Source> sources, const Statistics& stats) {
  const int64_t timestamp = timestamp_;
  const bool initial = initial_;
  bool ok = ok_;
  std::sort(next_.begin(), next_.end(), [](const Next& a, const Next& b) {
    return std::string_view(a.plane.key, static_cast<size_t>(a.plane.key_len)) <
           std::string_view(b.plane.key, static_cast<size_t>(b.plane.key_len));
  });
  const std::string& text = next_text_;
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

  // A plane's whole object, with the trail Add wrote for it.
  auto write_whole = [&](std::string& out, const Next& n, uint32_t trail_at, uint32_t trail_end) {
    const Plane& plane = n.plane;
    out += '"';
    out.append(plane.key, static_cast<size_t>(plane.key_len));
    out += "\":{";
    for (size_t i = 0; i < kMembers; ++i) {
      if (i > 0) out += ',';
      out += Member(text, plane.at, i);
      if (i == kTrailAfter) {
        out += R"(,"trail":)";
        out.append(trails_, trail_at, trail_end - trail_at);
      }
    }
    out += '}';
  };

  Built built;
  const uint64_t seq = seq_ + 1;
  std::string& u = built.update;
  u.reserve(4096 + next_.size() * 256);
  PutEnvelope(u, "aircraft_update", seq, timestamp);
  u += R"("aircraft":{)";
  std::string removed;
  bool first_plane = true;
  size_t old = 0;
  for (const Next& n : next_) {
    const Plane& plane = n.plane;
    const std::string_view key(plane.key, static_cast<size_t>(plane.key_len));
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
      write_whole(u, n, n.trail_at, n.trail_end);
      continue;
    }
    // Only the members that changed, and the points added since.
    const size_t mark = u.size();
    if (!first_plane) u += ',';
    u += '"';
    u += key;
    u += "\":{";
    const size_t opened = u.size();
    for (size_t i = 0; i < kMembers; ++i) {
      const std::string_view now = Member(text, plane.at, i);
      if (now == Member(text_, before->at, i)) continue;
      if (u.size() != opened) u += ',';
      u += now;
    }
    if (plane.positions > before->positions) {
      if (u.size() != opened) u += ',';
      u += R"("trail":)";
      u.append(trails_, n.trail_at, n.trail_end - n.trail_at);
    }
    if (u.size() == opened) {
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
    in.reserve(text.size() + trails_.size() + next_.size() * 16 + 4096);
    PutEnvelope(in, "initial_data", seq, timestamp);
    in += R"("aircraft":{)";
    for (size_t k = 0; k < next_.size(); ++k) {
      if (k > 0) in += ',';
      write_whole(in, next_[k], next_[k].whole_at, next_[k].whole_end);
    }
    in += R"(},"sources":)";
    in += sources_text;
    in += R"(,"stats":)";
    in += stats_text;
    in += "}}";
  }
  if (!ok) return std::nullopt;

  seq_ = seq;
  planes_.clear();
  planes_.reserve(next_.size());
  for (const Next& n : next_) planes_.push_back(n.plane);
  // Between pictures only the current one is held.
  text_ = std::move(next_text_);
  next_text_ = {};
  trails_ = {};
  sources_ = std::move(sources_text);
  stats_ = std::move(stats_text);
  return built;
}

}  // namespace corvane::merger
