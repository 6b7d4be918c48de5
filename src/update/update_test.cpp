#include "update/update.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "update/internal.h"
#include "update/test_support.h"

namespace kelpotter::update {
namespace {

using namespace internal;
using testing::CacheHome;
using testing::HttpResponse;
using testing::HttpServer;
using testing::ScopedEnv;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Instant Ago(int64_t seconds) {
  base::Instant t = LocalNow();
  t.seconds -= seconds;
  return t;
}

void WriteCache(const CacheHome& home, const base::Instant& checked_at, const std::string& latest) {
  CacheEntry entry;
  entry.CheckedAt = checked_at;
  entry.Manifest.Latest = latest;
  entry.Manifest.URL = "https://example.invalid/cached";
  ASSERT_TRUE(SaveCache(home.File("update-check.json"), entry));
}

HttpServer::Handler Serve(std::string status, std::string body) {
  return [status, body](const testing::Request&) { return HttpResponse(status, body); };
}

TEST(VersionTest, IsNewerVersion) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3", false},      {"1.2", "1.2.0", false},
      {"1.10.0", "1.9.9", true},       {"1.02", "1.2", false},
      {"1.3", "1.02", true},           {"2.0.0-beta", "1.9", true},
      {"1.2.0-rc1", "1.2.0", false},   {"1.2.3+build5", "1.2.3", false},
      {"1.2.4+build5", "1.2.3", true}, {"1.9", "1.10", false},
      {"0.0.1", " DEV ", true},        {"1.0.0", "Dev", true},
      {" V2 ", "v1.9", true},          {"1.0.0.1", "1", true},
  };
  for (const auto& c : cases) {
    auto got = IsNewerVersion(c.latest, c.current);
    ASSERT_TRUE(got) << c.latest << " vs " << c.current << ": " << got.error().Message();
    EXPECT_EQ(*got, c.newer) << c.latest << " vs " << c.current;
  }
}

TEST(VersionTest, UnparseableVersions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty version"},
      {"v", "empty version"},
      {"  ", "empty version"},
      {"dev", "invalid version \"dev\""},
      {"1..2", "invalid version \"1..2\""},
      {"1.2.", "invalid version \"1.2.\""},
      {"1.2.x", "invalid version \"1.2.x\""},
      {"-1.2", "invalid version \"-1.2\""},
      {"1.99999999999999999999", "invalid version \"1.99999999999999999999\""},
      {"1. 2", "invalid version \"1. 2\""},
  };
  for (const auto& c : cases) {
    auto got = ParseVersion(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Whatever follows "-" or "+" is not read.
  EXPECT_EQ(*ParseVersion("v1.2-rc.x"), (std::vector<int64_t>{1, 2}));
  // A latest version that does not parse is an error; the current one too,
  // unless it is a development build.
  auto dev_latest = IsNewerVersion("dev", "1.0.0");
  ASSERT_FALSE(dev_latest);
  EXPECT_EQ(dev_latest.error().Message(), "invalid version \"dev\"");
  EXPECT_FALSE(IsNewerVersion("1.0.0", "1.x"));
  EXPECT_FALSE(IsNewerVersion("x", "dev"));
}

// The download of the platform the program runs on: its os and arch, its
// os, its arch, else the general address; never another platform's.
TEST(VersionTest, SelectDownloadURL) {
  const std::map<std::string, std::string> every = {{"windows-amd64", "https://h/win64"},
                                                    {"linux-amd64", "https://h/linux64"},
                                                    {"linux-arm64", "https://h/linux-arm"},
                                                    {"darwin", "https://h/mac"}};
  struct Case {
    const char* os;
    const char* arch;
    std::map<std::string, std::string> downloads;
    std::string want;
  };
  const Case cases[] = {
      {"windows", "amd64", {}, "https://h/general"},
      {"windows", "amd64", {{" Windows-AMD64 ", "  https://h/win64  "}}, "https://h/win64"},
      {"windows", "amd64", {{"linux", "https://h/linux"}}, "https://h/general"},
      {"windows", "amd64", {{"windows", "   "}}, "https://h/general"},
      {"windows", "amd64", {{"amd64", "https://h/amd64"}, {"windows", "https://h/win"}},
       "https://h/win"},
      {"windows", "amd64", {{"AMD64", "https://h/amd64"}, {"  ", "https://h/blank-key"}},
       "https://h/amd64"},
      {"linux", "amd64", every, "https://h/linux64"},
      {"linux", "arm64", every, "https://h/linux-arm"},
      {"darwin", "arm64", every, "https://h/mac"},
      {"windows", "amd64", every, "https://h/win64"},
      {"linux", "amd64", {{"windows-amd64", "https://h/win64"}, {"windows", "https://h/win"}},
       "https://h/general"},
      {"linux", "amd64", {{" LINUX ", "https://h/linux"}, {"amd64", "https://h/amd64"}},
       "https://h/linux"},
      {"linux", "", {{"linux-amd64", "https://h/linux64"}, {"linux", "https://h/linux"}},
       "https://h/linux"},
      {"", "", every, "https://h/general"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.arch);
    Manifest m;
    m.URL = "https://h/general";
    m.Downloads = c.downloads;
    EXPECT_EQ(SelectDownloadURL(m, c.os, c.arch), c.want);
  }
#if defined(__linux__) && defined(__x86_64__)
  Manifest here;
  here.Downloads = every;
  EXPECT_EQ(SelectDownloadURL(here), "https://h/linux64");  // where these tests run
#endif
  Manifest untrimmed;
  untrimmed.URL = " https://h/general ";
  EXPECT_EQ(SelectDownloadURL(untrimmed), " https://h/general ");
}

TEST(ManifestTest, Decoding) {
  auto m =
      DecodeManifest(R"({"latest":" 1.0.5 ","url":"u","downloads":{"windows":"w","linux":null},)"
                     R"("notes":"n","notes_url":"nu","extra":[1,2]} {"not":"read")");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Latest, " 1.0.5 ");
  EXPECT_EQ(m->URL, "u");
  EXPECT_EQ(m->Downloads.at("windows"), "w");
  EXPECT_EQ(m->Downloads.at("linux"), "");
  EXPECT_EQ(m->Notes, "n");
  EXPECT_EQ(m->NotesURL, "nu");

  auto null_doc = DecodeManifest("null");
  ASSERT_TRUE(null_doc);
  EXPECT_EQ(null_doc->Latest, "");

  for (const char* bad : {"", "{", "[1]", "{\"latest\":5}", "{\"downloads\":[\"x\"]}",
                          "{\"downloads\":{\"windows\":1}}", "<html>"}) {
    auto got = DecodeManifest(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message().find("[json.exception"), std::string::npos);
  }
  EXPECT_EQ(DecodeManifest("{\"latest\":5}").error().Message(),
            "json: cannot unmarshal number into field \"latest\" of type string");
}

TEST(TimeTest, ParseTimeKeepsTheZoneItNames) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  auto utc = ParseTime("2026-12-14T14:04:05.5Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->zone, "UTC");
  EXPECT_EQ(utc->offset, 0);
  EXPECT_EQ(utc->nanos, 500'000'000);

  auto local = ParseTime("2026-12-14T15:04:05+01:00");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->seconds, utc->seconds);
  EXPECT_EQ(local->zone, "CET");
  auto summer = ParseTime("2026-07-14T15:04:05+02:00");
  ASSERT_TRUE(summer);
  EXPECT_EQ(summer->zone, "CEST");
  // +01:00 in summer is not Berlin's offset then: a nameless fixed zone.
  auto fixed = ParseTime("2026-07-14T15:04:05+01:00");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->zone, "");
  EXPECT_EQ(fixed->offset, 3600);

  auto zero = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZeroTime(*zero));

  for (const char* bad : {"", "2026-12-14", "2026-12-14T15:04:05", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-14 15:04:05Z",
                          "2026-12-14T15:04:05+0100", "2026-12-14T15:04:05.Z",
                          "2026-12-14T15:04:05Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(CacheTest, FreshnessBoundary) {
  base::Instant now = LocalNow();
  auto at = [&](int64_t secs_ago) {
    base::Instant t = now;
    t.seconds -= secs_ago;
    return t;
  };
  EXPECT_TRUE(CacheFresh(at(23 * 3600 + 59 * 60), now));
  EXPECT_FALSE(CacheFresh(at(24 * 3600), now));
  EXPECT_FALSE(CacheFresh(at(30 * 24 * 3600), now));
  EXPECT_TRUE(CacheFresh(at(-3600), now));  // a time in the future
}

TEST(CacheTest, FileFormAndInvalidEntries) {
  CacheHome home;
  ScopedEnv tz("TZ", "Europe/Berlin");
  const std::string path = home.File("update-check.json");
  CacheEntry entry;
  entry.CheckedAt = *ParseTime("2026-12-14T15:04:05.250+01:00");
  entry.Manifest.Latest = "1.0.5";
  entry.Manifest.Downloads = {{"windows", "https://h/a?x=1&y=<2>"}, {"amd64", "https://h/b"}};
  entry.Manifest.Notes = "Faster <compares>";
  ASSERT_TRUE(SaveCache(path, entry));
  EXPECT_EQ(ReadFile(path),
            R"({"checked_at":"2026-12-14T15:04:05.25+01:00","manifest":{"latest":"1.0.5",)"
            R"("downloads":{"amd64":"https://h/b","windows":"https://h/a?x=1\u0026y=\u003c2\u003e"},)"
            R"("notes":"Faster \u003ccompares\u003e"}})");
  auto back = LoadCache(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->CheckedAt->zone, "CET");
  EXPECT_EQ(back->Manifest.Downloads.at("windows"), "https://h/a?x=1&y=<2>");
  // No temporary file is left beside the cache.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.Dir() + "/kelp-otter")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  const char* invalid[] = {
      R"({"checked_at":"0001-01-01T00:00:00Z","manifest":{"latest":"1.0.5"}})",
      R"({"manifest":{"latest":"1.0.5"}})",
      R"({"checked_at":"2026-12-14T15:04:05Z","manifest":{"latest":"  "}})",
      R"({"checked_at":"2026-12-14T15:04:05Z","manifest":{"latest":"1.0.5"})",  // cut short
      R"({"checked_at":"yesterday","manifest":{"latest":"1.0.5"}})",
      "[]",
  };
  for (const char* text : invalid) {
    ASSERT_TRUE(base::WriteFile(path, text, 0644));
    EXPECT_FALSE(LoadCache(path)) << text;
  }
  EXPECT_FALSE(LoadCache(home.File("missing.json")));
}

TEST(CacheTest, UserCacheDir) {
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(*CacheFilePath("update-check.json"), "/x/cache/kelp-otter/update-check.json");
  }
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "");
    EXPECT_EQ(*UserCacheDir(), "/home/u/.cache");
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(UserCacheDir().error().Message(), "path in $XDG_CACHE_HOME is relative");
  }
  ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(UserCacheDir().error().Message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
}

// The deadline of a check whose server answers: it guards against a hang
// only, so a loaded or sanitized run that answers late still passes.
constexpr std::chrono::seconds kNoHang{60};

ContextPtr Deadline(std::chrono::milliseconds d) {
  return Context::WithDeadline(Context::Background(), Context::Clock::now() + d);
}

class CheckTest : public ::testing::Test {
 protected:
  std::string CachePath() const { return home_.File("update-check.json"); }
  CacheHome home_;
};

TEST_F(CheckTest, FetchesCachesAndBuildsTheResult) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  HttpServer server(Serve("200 OK",
                          R"({"latest":"1.0.5","url":"https://h/all","downloads":{")" +
                              std::string(PlatformOS()) + R"(":" https://h/win "},"notes":"  Faster compares.\n","notes_url":" https://h/n"})"));
  base::Instant before = base::Now();
  auto r = Check(Deadline(kNoHang), " 1.0.4 ", " " + server.URL() + " ", false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->CurrentVersion, "1.0.4");
  EXPECT_EQ(r->LatestVersion, "1.0.5");
  EXPECT_EQ(r->DownloadURL, "https://h/win");
  EXPECT_EQ(r->Notes, "Faster compares.");
  EXPECT_EQ(r->NotesURL, " https://h/n");
  EXPECT_TRUE(r->UpdateAvailable);
  ASSERT_TRUE(r->CheckedAt);
  EXPECT_EQ(r->CheckedAt->zone, "CET");
  EXPECT_GE(r->CheckedAt->CompareMoment(before), 0);

  ASSERT_EQ(server.Hits(), 1);
  auto req = server.Requests()[0];
  EXPECT_TRUE(req.head.starts_with("GET /appcast.json HTTP/1.1\r\n"));
  EXPECT_EQ(req.Header("User-Agent"), "kelp-otter-update-check");

  auto cached = LoadCache(CachePath());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Manifest.Latest, "1.0.5");
  EXPECT_EQ(cached->Manifest.Notes, "  Faster compares.\n");  // as fetched
  EXPECT_TRUE(cached->CheckedAt->SameMoment(*r->CheckedAt));

  // The same answer again without a request.
  auto again = Check(Deadline(kNoHang), "1.0.4", server.URL(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(server.Hits(), 1);
  EXPECT_EQ(again->DownloadURL, "https://h/win");
  // Forced: fetched again even with a fresh cache.
  ASSERT_TRUE(Check(Deadline(kNoHang), "1.0.4", server.URL(), true));
  EXPECT_EQ(server.Hits(), 2);
}

TEST_F(CheckTest, CacheAgeDecidesWhetherToAsk) {
  HttpServer server(Serve("200 OK", R"({"latest":"2.0.0"})"));
  WriteCache(home_, Ago(23 * 3600 + 59 * 60), "1.5.0");
  auto fresh = Check(Deadline(kNoHang), "1.0.0", server.URL(), false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->LatestVersion, "1.5.0");
  EXPECT_EQ(server.Hits(), 0);

  WriteCache(home_, Ago(24 * 3600 + 60), "1.5.0");
  auto stale = Check(Deadline(kNoHang), "1.0.0", server.URL(), false);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->LatestVersion, "2.0.0");
  EXPECT_EQ(server.Hits(), 1);
  EXPECT_EQ(LoadCache(CachePath())->Manifest.Latest, "2.0.0");
}

TEST_F(CheckTest, FailedRequestFallsBackToAnyCacheUnlessForced) {
  HttpServer server(Serve("500 Internal Server Error", "oops"));
  base::Instant month_ago = Ago(30 * 24 * 3600);
  WriteCache(home_, month_ago, "1.5.0");
  const std::string before = ReadFile(CachePath());

  auto r = Check(Deadline(kNoHang), "1.0.0", server.URL(), false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->LatestVersion, "1.5.0");
  EXPECT_TRUE(r->UpdateAvailable);
  EXPECT_TRUE(r->CheckedAt->SameMoment(month_ago));
  EXPECT_EQ(server.Hits(), 1);

  auto forced = Check(Deadline(kNoHang), "1.0.0", server.URL(), true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Message(),
            "unexpected update manifest status: 500 Internal Server Error");
  EXPECT_EQ(ReadFile(CachePath()), before);
}

TEST_F(CheckTest, FailuresWithoutCache) {
  struct Case {
    std::string status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"404 Not Found", "", "unexpected update manifest status: 404 Not Found"},
      {"304 Not Modified", "", "unexpected update manifest status: 304 Not Modified"},
      {"204 No Content", "", "unexpected update manifest status: 204 No Content"},
      {"404", "", "unexpected update manifest status: 404 Not Found"},
      {"200 OK", R"({"latest":"  "})", "update manifest missing latest version"},
      {"200 OK", R"({"url":"https://h"})", "update manifest missing latest version"},
      {"200 OK", R"({"latest":1.5})",
       "json: cannot unmarshal number into field \"latest\" of type string"},
  };
  for (const auto& c : cases) {
    HttpServer server(Serve(c.status, c.body));
    auto r = Check(Deadline(kNoHang), "1.0.0", server.URL(), false);
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(base::PathExists(CachePath())) << "nothing is cached after " << c.error;
  }
  HttpServer html(Serve("200 OK", "<html>"));
  EXPECT_FALSE(Check(Deadline(kNoHang), "1.0.0", html.URL(), false));
}

TEST_F(CheckTest, OddVersionsAreNoUpdate) {
  for (const char* latest : {"dev", "1.x", "latest"}) {
    HttpServer server(Serve("200 OK", std::string(R"({"latest":")") + latest + "\"}"));
    auto r = Check(Deadline(kNoHang), "1.0.0", server.URL(), true);
    ASSERT_TRUE(r) << latest;
    EXPECT_EQ(r->LatestVersion, latest);
    EXPECT_FALSE(r->UpdateAvailable);
  }
  HttpServer server(Serve("200 OK", R"({"latest":"2.0.0"})"));
  auto odd_current = Check(Deadline(kNoHang), "custom-build", server.URL(), true);
  ASSERT_TRUE(odd_current);
  EXPECT_FALSE(odd_current->UpdateAvailable);
}

TEST_F(CheckTest, CorruptCacheIsNoCache) {
  HttpServer server(Serve("200 OK", R"({"latest":"2.0.0"})"));
  ASSERT_TRUE(base::MakeDirectoryAll(home_.Dir() + "/kelp-otter", 0755));
  ASSERT_TRUE(base::WriteFile(CachePath(), R"({"checked_at":"2026-12-1)", 0644));
  auto r = Check(Deadline(kNoHang), "1.0.0", server.URL(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(server.Hits(), 1);
  EXPECT_TRUE(LoadCache(CachePath()));
}

TEST_F(CheckTest, AddressAndCacheFolderErrors) {
  {
    // A blank address fails before the cache folder is looked for.
    ScopedEnv xdg("XDG_CACHE_HOME", "relative");
    auto r = Check(Context::Background(), "1.0.0", "   ", false);
    EXPECT_EQ(r.error().Message(), "update checks are not configured for this build");
    auto no_dir = Check(Context::Background(), "1.0.0", "https://127.0.0.1:1/appcast.json", false);
    EXPECT_EQ(no_dir.error().Message(), "path in $XDG_CACHE_HOME is relative");
  }
  // Refused before any request: nothing here reaches the network.
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"http://example.com/appcast.json",
       "Get \"http://example.com/appcast.json\": update manifests are fetched over https only"},
      {"ftp://127.0.0.1/appcast.json",
       "Get \"ftp://127.0.0.1/appcast.json\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"http://127.0.0.1.example.com/appcast.json",
       "Get \"http://127.0.0.1.example.com/appcast.json\": update manifests are fetched over "
       "https only"},
  };
  for (const auto& c : cases) {
    auto r = Check(Context::Background(), "1.0.0", c.address, true);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto malformed = Check(Context::Background(), "1.0.0", "not a url", true);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Message().starts_with("parse \"not a url\": "))
      << malformed.error().Message();
}

TEST_F(CheckTest, AnAddressPasswordNeverShowsInAnError) {
  struct Case {
    std::string address;
    std::string error;  // the start of the message
  } cases[] = {
      {"ftp://kelp:s3cr%40t@example.com/appcast.json",
       "Get \"ftp://kelp:xxxxx@example.com/appcast.json\": unsupported protocol scheme \"ftp\""},
      {"http://kelp:s3cr%40t@example.com/appcast.json",
       "Get \"http://kelp:xxxxx@example.com/appcast.json\": update manifests are fetched over "
       "https only"},
      {"http://kelp:s3cr%40t@127.0.0.1:1/appcast.json",
       "Get \"http://kelp:xxxxx@127.0.0.1:1/appcast.json\": "},
  };
  for (const auto& c : cases) {
    auto r = Check(Deadline(kNoHang), "1.0.0", c.address, true);
    ASSERT_FALSE(r) << c.address;
    const std::string msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    EXPECT_EQ(msg.find("s3cr"), std::string::npos) << msg;
  }
}

TEST_F(CheckTest, RedirectsAreFollowedButNeverToPlainHTTPElsewhere) {
  std::string target;
  HttpServer server([&](const testing::Request& req) -> std::optional<std::string> {
    if (req.Path() == "/old") return HttpResponse("302 Found", "", "Location: /appcast.json\r\n");
    if (req.Path() == "/away") {
      return HttpResponse("301 Moved Permanently", "",
                          "Location: http://example.com/appcast.json\r\n");
    }
    if (req.Path() == "/loop") return HttpResponse("302 Found", "", "Location: /loop\r\n");
    return HttpResponse("200 OK", R"({"latest":"3.0.0"})");
  });
  auto moved = Check(Deadline(kNoHang), "1.0.0", server.URL("/old"), true);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->LatestVersion, "3.0.0");

  auto away = Check(Deadline(kNoHang), "1.0.0", server.URL("/away"), true);
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().Message().find("fetched over https only"), std::string::npos);

  auto loop = Check(Deadline(kNoHang), "1.0.0", server.URL("/loop"), true);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);
}

TEST_F(CheckTest, DeadlineBoundsASilentServer) {
  HttpServer server([](const testing::Request&) { return std::nullopt; });
  WriteCache(home_, Ago(3 * 24 * 3600), "1.5.0");
  // The server holds the request for ever: only the deadline ends the wait,
  // with the same text whether it passed during the request or before it.
  for (auto d : {std::chrono::milliseconds(300), std::chrono::milliseconds(0)}) {
    auto forced = Check(Deadline(d), "1.0.0", server.URL(), true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().Message(),
              "Get \"" + server.URL() + "\": context deadline exceeded");
  }
  // Not forced: the old answer stands in.
  auto r = Check(Deadline(std::chrono::milliseconds(300)), "1.0.0", server.URL(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LatestVersion, "1.5.0");
}

TEST_F(CheckTest, OversizedBodyIsRefused) {
  HttpServer server(Serve("200 OK", R"({"latest":"2.0.0","notes":")" +
                                        std::string(kMaxManifestBytes, 'x') + "\"}"));
  auto r = Check(Deadline(kNoHang), "1.0.0", server.URL(), true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("update manifest larger than"), std::string::npos);
}

}  // namespace
}  // namespace kelpotter::update
