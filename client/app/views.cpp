#include "app/views.hpp"

namespace marlix {

void to_json(OrderedJson& j, const BootView& v) {
  j = OrderedJson::object();
  j["version"] = v.Version;
  j["autoOpen"] = v.AutoOpen;
  j["autoCreate"] = v.AutoCreate;
  j["nickname"] = v.Nickname;
  j["email"] = v.Email;
  j["loggedIn"] = v.LoggedIn;
  j["elevated"] = v.Elevated;
  j["online"] = v.Online;
}

void to_json(OrderedJson& j, const EmailCodeView& v) {
  j = OrderedJson::object();
  j["sent"] = v.Sent;
  j["devCode"] = v.DevCode;
  j["hint"] = v.Hint;
}

void to_json(OrderedJson& j, const ProfileView& v) {
  j = OrderedJson::object();
  j["username"] = v.Username;
  j["bio"] = v.Bio;
  j["name"] = v.Name;
  j["avatarPath"] = v.AvatarPath;
  j["avatarUrl"] = v.AvatarUrl;
  j["avatarData"] = v.AvatarData;
}

void decode(JsonIn& in, ProfileView& v) {
  in.field("username", v.Username);
  in.field("bio", v.Bio);
  in.field("name", v.Name);
  in.field("avatarPath", v.AvatarPath);
  in.field("avatarUrl", v.AvatarUrl);
  in.field("avatarData", v.AvatarData);
}

void to_json(OrderedJson& j, const UserProfileView& v) {
  j = OrderedJson::object();
  j["username"] = v.Username;
  j["bio"] = v.Bio;
  j["name"] = v.Name;
  j["avatarUrl"] = v.AvatarUrl;
}

void decode(JsonIn& in, UserProfileView& v) {
  in.field("username", v.Username);
  in.field("bio", v.Bio);
  in.field("name", v.Name);
  in.field("avatarUrl", v.AvatarUrl);
}

}  // namespace marlix
