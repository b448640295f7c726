/*
 * Writes the envelope and its nested data object straight into the caller's writer, leaving the
 * three payloads to the merger's writers; Begin and End calls must stay paired, and only aircraft
 * are filtered.
 */
#include "internal/server/ws_message.h"

#include "internal/merger/json.h"
#include "internal/server/server.h"

namespace corvane::server {

void WriteJSON(common::JsonWriter& w, const WebSocketMessage& m) {
  w.BeginObject();
  w.PlainKey("type");
  w.String(m.Type);
  w.PlainKey("timestamp");
  w.Int(m.Timestamp);
  w.PlainKey("data");
  w.BeginObject();
  w.PlainKey("aircraft");
  merger::WriteJSON(w, m.Data.Aircraft, isAircraftUseful);
  w.PlainKey("sources");
  merger::WriteJSON(w, m.Data.Sources);
  w.PlainKey("stats");
  merger::WriteJSON(w, m.Data.Stats);
  w.EndObject();
  w.EndObject();
}

}  // namespace corvane::server
