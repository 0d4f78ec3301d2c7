/*
 * Tests the app's profile calls against the fixture's scripted service. It covers how avatar paths
 * become absolute URLs, which default error each refusal gives, what SaveProfile, SaveName and
 * SetBio send and keep, and how user ids are encoded. SetUp seeds a stored nickname and a token
 * with a space, which shows as + in query strings. dir_ and onDisk() let tests check whether and
 * what config was written.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/app.hpp"
#include "support/app_fixture.hpp"

using nlohmann::json;

namespace {

class ProfileTest : public testing_support::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::lock_guard lock(app_->mu);
    app_->cfg.Nickname = "旧名";
    app_->cfg.Token = "t k";
  }

};

TEST_F(ProfileTest, AvatarURLMakesServicePathsAbsolute) {
  const std::string base = service_.baseURL();
  const struct {
    std::string path;
    std::string url;
  } cases[] = {
      {"", ""},
      {"/v1/avatar/bob", base + "/v1/avatar/bob"},
      {"v1/avatar/bob", base + "v1/avatar/bob"},
      {"https://cdn.example/a.png", "https://cdn.example/a.png"},
      {"http://cdn.example/a.png", "http://cdn.example/a.png"},
      {"data:image/jpeg;base64,AAAA", "data:image/jpeg;base64,AAAA"},
      {"HTTPS://cdn.example/a.png", base + "HTTPS://cdn.example/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_->AvatarURL(c.path), c.url) << c.path;
}

TEST_F(ProfileTest, GetProfileComputesTheAvatarURL) {
  service_.on("GET /v1/profile", json{{"ok", true},
                                      {"profile",
                                       {{"username", "bob"},
                                        {"bio", "hi"},
                                        {"name", "鲍勃"},
                                        {"avatarPath", "/v1/avatar/bob"},
                                        {"avatarUrl", "http://elsewhere/x"},
                                        {"avatarData", "data:x"}}}});
  auto view = app_->GetProfile();
  ASSERT_TRUE(view) << view.error();
  // avatarPath wins over avatarUrl when both are present, and avatarData passes through unchanged.
  EXPECT_EQ(view->AvatarUrl, service_.baseURL() + "/v1/avatar/bob");
  EXPECT_EQ(view->AvatarData, "data:x");
  EXPECT_EQ(service_.requestsTo("/v1/profile").at(0).target, "/v1/profile?token=t+k");
}

TEST_F(ProfileTest, RefusalsUseTheFirstNonBlankRule) {
  const struct {
    json reply;
    const char* readError;
    const char* saveError;
  } cases[] = {
      {{{"ok", false}, {"error", "   "}}, "读取资料失败", "保存失败"},
      {{{"ok", false}}, "读取资料失败", "保存失败"},
      {{{"ok", false}, {"error", " 没有权限 "}}, " 没有权限 ", " 没有权限 "},
  };
  // Blank or missing errors give the read or save default; a non-blank one is returned as sent,
  // spaces included.
  for (const auto& c : cases) {
    service_.on("GET /v1/profile", c.reply);
    service_.on("POST /v1/profile", c.reply);
    service_.on("GET /v1/user/profile", c.reply);
    EXPECT_EQ(app_->GetProfile().error(), c.readError);
    EXPECT_EQ(app_->UserProfile("u").error(), c.readError);
    EXPECT_EQ(app_->SaveProfile("n", "").error(), c.saveError);
    EXPECT_EQ(app_->SetBio("b").error(), c.saveError);
  }
  // No failed save writes the config file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.dat"));
}

TEST_F(ProfileTest, SaveProfileStoresTheNewNameOnly) {
  service_.on("POST /v1/profile", json{{"ok", true}, {"profile", {{"name", "新名"}, {"avatarPath", "/a"}}}});
  auto view = app_->SaveProfile(" 新名 ", "data:image/jpeg;base64,/9j/");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->AvatarUrl, service_.baseURL() + "/a");
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/profile").at(0).body),
            (json{{"token", "t k"}, {"name", " 新名 "}, {"avatar", "data:image/jpeg;base64,/9j/"}}));
  // The name is sent untrimmed, and the nickname then stored on disk is the one in the reply.
  EXPECT_EQ(onDisk().Nickname, "新名");

  // An empty name in the reply leaves the stored nickname alone.
  service_.on("POST /v1/profile", json{{"ok", true}, {"profile", {{"name", ""}}}});
  ASSERT_TRUE(app_->SaveName(""));
  // SaveName sends an empty avatar alongside the name.
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/profile").at(1).body), (json{{"token", "t k"}, {"name", ""}, {"avatar", ""}}));
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->cfg.Nickname, "新名");
}

TEST_F(ProfileTest, SetBioCountsCharactersBeforeSending) {
  service_.on("POST /v1/profile", json{{"ok", true}, {"profile", {{"bio", "x"}, {"name", "不存"}}}});
  std::string fifty;
  // Each 字 is three bytes in UTF-8, so fifty of them are 150 bytes yet pass the 50 limit, which
  // shows the bio is measured in characters.
  for (int i = 0; i < 50; ++i) fifty += "字";
  ASSERT_TRUE(app_->SetBio(fifty));
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/profile").at(0).body), (json{{"token", "t k"}, {"bio", fifty}}));
  EXPECT_EQ(app_->SetBio(fifty + "字").error(), "简介最多 50 个字");
  EXPECT_EQ(app_->SetBio(fifty + " ").error(), "简介最多 50 个字");  // counted untrimmed
  // Both rejected bios are refused before any request is made.
  EXPECT_EQ(service_.requestsTo("/v1/profile").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.dat"));  // the name is not taken from a bio reply
}

TEST_F(ProfileTest, UserProfileSendsTheIdUnchanged) {
  service_.on("GET /v1/user/profile",
              json{{"ok", true}, {"profile", {{"username", "amy"}, {"bio", "b"}, {"name", "艾米"}, {"avatarUrl", "/v1/avatar/amy"}}}});
  auto view = app_->UserProfile(" amy&x ");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->Name, "艾米");
  // With no avatarPath, the relative avatarUrl is made absolute.
  EXPECT_EQ(view->AvatarUrl, service_.baseURL() + "/v1/avatar/amy");
  // The id keeps its spaces, which go out as +, and & is escaped as %26.
  EXPECT_EQ(service_.requestsTo("/v1/user/profile").at(0).target, "/v1/user/profile?user=+amy%26x+");
}

}  // namespace
