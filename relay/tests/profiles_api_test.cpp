// /v1/profile, /v1/user/profile and the avatar path.

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support.hpp"

namespace relay::test {
namespace {

// Returns n copies of piece joined together, or an empty string when n is zero or less.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Built with explicit lengths, so each constant holds exactly these bytes. That is 8 for the PNG
// signature and 4 for the JPEG start marker.
const std::string kPngMagic("\x89PNG\r\n\x1A\n", 8);
const std::string kJpegMagic("\xFF\xD8\xFF\xE0", 4);

// Gives the "data:<mime>;base64,<payload>" form that the avatar field takes.
std::string dataUrl(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base64Encode(bytes);
}

class Profiles : public ::testing::Test {
 protected:
  // Each test gets a fresh relay and a signed-up account "amy". Its token goes into every request.
  void SetUp() override { token = relay.signUp("amy"); }
  // Adds the token to the given fields and posts them to /v1/profile.
  Answer save(const Json& fields) {
    Json body = fields;
    body["token"] = token;
    return relay.post("/v1/profile", body);
  }
  // Reads the stored profile back with a GET.
  Json profile() { return relay.get("/v1/profile?token=" + token).body["profile"]; }

  TestRelay relay;
  std::string token;
};

TEST_F(Profiles, NewAccountHasAnEmptyProfile) {
  EXPECT_EQ(profile(), (Json{{"username", "amy"},
                             {"bio", ""},
                             {"name", ""},
                             {"avatarPath", ""},
                             {"avatarUrl", ""},
                             {"avatarData", ""}}));
  // An unknown token is refused with 401.
  EXPECT_EQ(relay.get("/v1/profile?token=nonsense").status, 401);
}

// Limits count code points, not bytes. 名 is 3 UTF-8 bytes, so 16 of them are 48 bytes and still
// pass. Leading and trailing spaces are not counted: two spaces, 16 letters and two spaces pass. A
// line break is refused in a name but allowed in a bio.
TEST_F(Profiles, NameAndBioLimitsCountCodePoints) {
  struct Row {
    const char* what;
    Json fields;
    int status;
  };
  const Row rows[] = {
      {"16 Chinese characters", {{"name", repeat("名", 16)}}, 200},
      {"17 Chinese characters", {{"name", repeat("名", 17)}}, 400},
      {"16 letters with spaces around", {{"name", "  " + repeat("a", 16) + "  "}}, 200},
      {"a control character", {{"name", "a\x01"}}, 400},
      {"a line break in a name", {{"name", "a\nb"}}, 400},
      {"50 Chinese characters", {{"bio", repeat("简", 50)}}, 200},
      {"51 Chinese characters", {{"bio", repeat("简", 51)}}, 400},
      {"a line break in a bio", {{"bio", "line\nline"}}, 200},
      {"a number for a name", {{"name", 5}}, 400},
  };
  // All rows write to the same account in order. The last accepted bio, "line\nline", is therefore
  // what remains.
  for (const Row& row : rows) {
    const Answer a = save(row.fields);
    EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body.dump();
  }
  EXPECT_EQ(profile()["bio"], "line\nline");
}

TEST_F(Profiles, NameShowsAsNicknameAndEmptyFieldsKeepWhatIsStored) {
  // An empty avatar string is accepted.
  ASSERT_EQ(save({{"name", "艾米"}, {"avatar", ""}}).status, 200);
  ASSERT_EQ(save({{"bio", "hello"}}).status, 200);
  // Saving a picture only sends an empty name: the name stays.
  const Answer a = save({{"name", ""}, {"avatar", ""}});
  // Neither an empty name nor an omitted bio overwrites what was stored before.
  EXPECT_EQ(a.body["profile"]["name"], "艾米");
  EXPECT_EQ(a.body["profile"]["bio"], "hello");
  // /v1/auth/me reports the profile name as the user's nickname.
  EXPECT_EQ(relay.post("/v1/auth/me", {{"token", token}}).body["user"]["nickname"], "艾米");
}

TEST_F(Profiles, AvatarRoundTripAndANewPictureGetsANewPath) {
  // The explicit length 20 keeps the NUL inside the string. The round trip then shows the picture
  // is stored as bytes, not as a C string.
  const std::string png = kPngMagic + std::string("png body \0 with zero", 20);
  const Answer saved = save({{"name", "amy"}, {"avatar", dataUrl("image/png", png)}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  const std::string path = saved.body["profile"]["avatarPath"];
  // The ?v counter goes up with each new picture: v=1 here and v=2 after the JPEG.
  EXPECT_EQ(path, "/v1/avatar/amy?v=1");

  // A plain HTTP client fetches the path, to check the bytes and Content-Type as served.
  httplib::Client client("127.0.0.1", relay.httpPort());
  auto fetched = client.Get(path);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(fetched->body, png);

  const std::string jpeg = kJpegMagic + "jpeg body";
  const Answer replaced = save({{"avatar", dataUrl("image/jpeg", jpeg)}});
  EXPECT_EQ(replaced.body["profile"]["avatarPath"], "/v1/avatar/amy?v=2");
  // Without ?v the current picture is served, now with the JPEG type.
  fetched = client.Get("/v1/avatar/amy");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(fetched->body, jpeg);

  // "AMY" finds amy, so the lookup ignores case. The public view omits avatarPath and avatarData
  // and names the picture as avatarUrl.
  const Answer other = relay.get("/v1/user/profile?user=AMY");
  EXPECT_EQ(other.body["profile"], (Json{{"username", "amy"}, {"bio", ""}, {"name", "amy"}, {"avatarUrl", "/v1/avatar/amy?v=2"}}));
  EXPECT_EQ(relay.get("/v1/avatar/nobody").status, 404);
}

TEST_F(Profiles, AvatarsMustBeJpegOrPngUpToOneMebibyte) {
  // 8 signature bytes plus 1048568 'x' make exactly 1048576 bytes, the largest accepted. One byte
  // more gives 413.
  const std::string exactly = kPngMagic + std::string(1024 * 1024 - kPngMagic.size(), 'x');
  struct Row {
    const char* what;
    std::string avatar;
    int status;
  };
  // The label must match the bytes: image/png over JPEG magic is refused. GIF is refused even with
  // a matching label.
  const Row rows[] = {
      {"PNG of exactly 1 MiB", dataUrl("image/png", exactly), 200},
      {"PNG one byte over", dataUrl("image/png", exactly + "x"), 413},
      {"GIF", dataUrl("image/gif", "GIF89a...."), 400},
      {"PNG label on JPEG bytes", dataUrl("image/png", kJpegMagic + "x"), 400},
      {"not base64", "data:image/png;base64,@@@@", 400},
      {"not a data URL", "https://example.com/a.png", 400},
      {"no base64 marker", "data:image/png," + base64Encode(kPngMagic), 400},
  };
  for (const Row& row : rows) {
    const Answer a = save({{"avatar", row.avatar}});
    EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body.dump().substr(0, 200);
  }
}

TEST_F(Profiles, OtherUsersProfiles) {
  EXPECT_EQ(relay.get("/v1/user/profile?user=nobody").status, 404);
  // a%27%3B-- decodes to a';--, which is looked up like any other unknown name. A missing user
  // parameter gives 404 as well.
  EXPECT_EQ(relay.get("/v1/user/profile?user=a%27%3B--").status, 404);
  EXPECT_EQ(relay.get("/v1/user/profile").status, 404);
}

}  // namespace
}  // namespace relay::test
