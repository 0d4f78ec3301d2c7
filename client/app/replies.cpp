/*
 * Binds each reply record's fields to their JSON keys through JsonIn. Absence, nulls, type
 * mismatches and size caps are all left to JsonIn. ProfileNameReply and BlacklistReply read no
 * "error" key.
 */
#include "app/replies.hpp"

namespace marlix {

void decode(JsonIn& in, ProfileNameReply& r) {
  in.field("ok", r.OK);
  in.field("profile", r.Profile);
}

void decode(JsonIn& in, EmailCodeReply& r) {
  in.field("ok", r.OK);
  in.field("error", r.Error);
  in.field("sent", r.Sent);
  in.field("devCode", r.DevCode);
  in.field("hint", r.Hint);
}

void decode(JsonIn& in, OwnProfileReply& r) {
  in.field("ok", r.OK);
  in.field("error", r.Error);
  in.field("profile", r.Profile);
}

void decode(JsonIn& in, UserProfileReply& r) {
  in.field("ok", r.OK);
  in.field("error", r.Error);
  in.field("profile", r.Profile);
}

void decode(JsonIn& in, BlacklistReply& r) {
  in.field("ok", r.OK);
  in.field("list", r.List);
}

void decode(JsonIn& in, RoomBansReply& r) {
  in.field("ok", r.OK);
  in.field("error", r.Error);
  in.field("bans", r.Bans);
}

}  // namespace marlix
