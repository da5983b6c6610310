#include "config/config_watcher.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <map>

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fake file system: configured path to what it resolves to (absent = missing).
struct FakeLinks {
    std::map<std::string, std::string> target;
    WatchRules::Resolver resolver() {
        return [this](const std::string& p, std::string* error) -> std::optional<std::string> {
            auto it = target.find(p);
            if (it == target.end()) {
                if (error) *error = "lstat " + p + ": no such file or directory";
                return std::nullopt;
            }
            return it->second;
        };
    }
};

// Rules for one configured path that the fake file system resolves to `target`.
class WatchRulesTest : public ::testing::Test {
protected:
    bool watch(const std::string& path, const std::string& target) {
        fs.target[path] = target;
        rules = WatchRules::make(path, fs.resolver());
        return static_cast<bool>(rules);
    }

    FakeLinks fs;
    std::optional<WatchRules> rules;
};

TEST_F(WatchRulesTest, DecidesEachNoticeByKindPathAndLinkTarget) {
    ASSERT_TRUE(watch("conf/qel.yaml", "/srv/conf/qel.yaml"));
    auto t = Clock::now();

    // Written or created: the file itself triggers a reload.
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "conf/qel.yaml", t}).action, WatchDecision::reload);
    EXPECT_EQ(rules->onNotice({NoticeKind::created, "conf/qel.yaml", t + 1s}).action, WatchDecision::reload);
    // Other files of the directory and other kinds trigger nothing.
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "conf/other.yaml", t + 2s}).action, WatchDecision::ignore);
    EXPECT_EQ(rules->onNotice({NoticeKind::attributes, "conf/qel.yaml", t + 3s}).action, WatchDecision::ignore);
    EXPECT_EQ(rules->onNotice({NoticeKind::renamed, "conf/qel.yaml", t + 4s}).action, WatchDecision::ignore);

    // A symbolic link now pointing elsewhere: any created/written notice reloads.
    fs.target["conf/qel.yaml"] = "/srv/conf/qel-v2.yaml";
    EXPECT_EQ(rules->onNotice({NoticeKind::created, "conf/..qel.tmp", t + 5s}).action, WatchDecision::reload);
    EXPECT_EQ(rules->resolvedPath(), "/srv/conf/qel-v2.yaml");
    // The resolved path itself concerns the file too.
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "/srv/conf/qel-v2.yaml", t + 6s}).action, WatchDecision::reload);
}

TEST_F(WatchRulesTest, RelativePathLinkedToAFileBesideItFollowsWritesToTheTarget) {
    // Resolved paths are absolute; notices of a relative configured path are not.
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_TRUE(watch("qel.yaml", cleanPath(std::string(cwd) + "/target.yaml")));
    auto t = Clock::now();
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "target.yaml", t}).action, WatchDecision::reload);
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "./target.yaml", t + 1s}).action, WatchDecision::reload);
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "other.yaml", t + 2s}).action, WatchDecision::ignore);
    auto removed = rules->onNotice({NoticeKind::removed, "target.yaml", t + 3s});
    EXPECT_EQ(removed.action, WatchDecision::fail);
    EXPECT_EQ(removed.error, "file target.yaml was removed");
}

TEST_F(WatchRulesTest, RemovalOfTheFileEndsTheWatchWithTheRemovalError) {
    ASSERT_TRUE(watch("qel.yaml", "/w/qel.yaml"));
    fs.target.clear();  // the file is gone
    auto d = rules->onNotice({NoticeKind::removed, "qel.yaml", Clock::now()});
    EXPECT_EQ(d.action, WatchDecision::fail);
    EXPECT_EQ(d.error, "file qel.yaml was removed");
}

TEST_F(WatchRulesTest, NoticeAboutAnotherFileWhileTheFileIsMissingEndsTheWatch) {
    ASSERT_TRUE(watch("qel.yaml", "/w/qel.yaml"));
    fs.target.clear();
    auto d = rules->onNotice({NoticeKind::written, "other.txt", Clock::now()});
    EXPECT_EQ(d.action, WatchDecision::fail);
    EXPECT_EQ(d.error, "lstat qel.yaml: no such file or directory");
}

TEST_F(WatchRulesTest, IdenticalNoticesWithinFiveMillisecondsCountOnce) {
    ASSERT_TRUE(watch("qel.yaml", "/w/qel.yaml"));
    auto t = Clock::now();
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "qel.yaml", t}).action, WatchDecision::reload);
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "qel.yaml", t + 4ms}).action, WatchDecision::ignore);
    // 5 ms after the last accepted notice counts again.
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "qel.yaml", t + 5ms}).action, WatchDecision::reload);
    // Another kind or another path is not a duplicate, and becomes the new previous notice.
    EXPECT_EQ(rules->onNotice({NoticeKind::created, "qel.yaml", t + 6ms}).action, WatchDecision::reload);
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "x", t + 7ms}).action, WatchDecision::ignore);
    EXPECT_EQ(rules->onNotice({NoticeKind::written, "qel.yaml", t + 8ms}).action, WatchDecision::reload);
}

TEST_F(WatchRulesTest, UnresolvablePathDoesNotStart) {
    EXPECT_FALSE(WatchRules::make("missing.yaml", fs.resolver()));
}

TEST(CleanPath, RemovesRepeatedSeparatorsDotsAndResolvableParents) {
    std::map<std::string, std::string> cases{
        {"a//b/./c", "a/b/c"}, {"./qel.yaml", "qel.yaml"}, {"a/../b", "b"}, {"../a/../../b", "../../b"},
        {"/../x", "/x"},       {"", "."},                  {"a/b/..", "a"}, {"/etc/qel/", "/etc/qel"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace qel
