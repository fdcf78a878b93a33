// Controller-ordered log captures: which orders are accepted, the statuses they go through,
// and what the archive holds (read back with the zip library).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/LogCapture.h"
#include "agent/core/OperationsManager.h"
#include "tests/support/DirectoryLogger.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/ZipContents.h"

namespace vln {
namespace test {
namespace {

namespace fs = boost::filesystem;
using agent::LogArchiveUpload;
using agent::OperationsManager;
using agent::OperationStatus;
using com::orrisant::ee::dto::pb::AppAgentOperation;
using com::orrisant::ee::dto::pb::AppAgentOperationInfo;

// Takes the archive as the upload request does and keeps its contents, unless told that it
// cannot read it.
class ArchiveReader : public LogArchiveUpload {
public:
    // Id and path are recorded before the refusal, so a test can still check what became of the
    // file. The contents must be read here, since the manager deletes the archive before
    // reportLogs returns.
    bool addFile(std::int64_t id, const std::string& path) override {
        operationId = id;
        archivePath = path;
        if (unreadable) {
            return false;
        }
        contents = zipFileContents(path);
        return true;
    }

    bool unreadable = false;
    std::int64_t operationId = 0;
    std::string archivePath;
    std::map<std::string, std::string> contents;
};

// The least an accepted order needs: an id, the log operation's name and no properties.
AppAgentOperation logOrder(std::int64_t id) {
    AppAgentOperation operation;
    operation.mutable_parent()->set_id(id);
    operation.set_operationname(agent::kOperationAppAgentLogs);
    return operation;
}

// Creates missing parent directories, so tests can name nested paths directly. The temporary
// stream closes at the end of its statement, so the text is on disk when a capture starts.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << text;
}

// Directory iteration has no defined order, so callers may rely on the number of names or search
// them, not on positions.
std::vector<std::string> filesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// An empty result means that the manager holds no entry for the id, which differs from any status.
// Each lookup also checks that the map key and the id stored in the entry agree.
std::optional<OperationStatus> statusOf(const OperationsManager& manager, std::int64_t id) {
    const auto entry = manager.operations().find(id);
    if (entry == manager.operations().end()) {
        return std::nullopt;
    }
    EXPECT_EQ(entry->second.id, id);
    return entry->second.status;
}

class OperationsManagerTest : public ::testing::Test {
protected:
    // Creates the directory and registers it with the logger, where the manager finds what to
    // capture. Directories are registered in the order of the calls.
    fs::path logDirectory(const std::string& name) {
        const fs::path path = fs::path(root.path()) / name;
        fs::create_directories(path);
        logger.addLogDirectory(path.string());
        return path;
    }

    // The manager uses the logger, so the logger is declared first and destroyed after it.
    TempDirectory root;
    DirectoryLogger logger;
    OperationsManager manager{logger};
};

TEST_F(OperationsManagerTest, OrdersOfOtherKindsOrWithPropertiesAreIgnoredSilently) {
    // With a log directory in place a capture could succeed, so the refusals below are due to the
    // orders themselves.
    logDirectory("app");
    AppAgentOperation otherName = logOrder(1);
    otherName.set_operationname("OPERATION_THREAD_DUMP");
    // The name is the right one here; a single property is enough to have the order ignored.
    AppAgentOperation withProperty = logOrder(2);
    withProperty.add_properties()->set_name("lines");

    for (const AppAgentOperation& order : {otherName, withProperty}) {
        EXPECT_FALSE(manager.handleOperation(order));
    }
    EXPECT_TRUE(manager.operations().empty());
    EXPECT_EQ(manager.pendingLogOperationId(), OperationsManager::kNoOperation);
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(OperationsManagerTest, WithoutLogDirectoriesTheCaptureFailsAndIsForgottenOnceReported) {
    AppAgentOperationInfo info;
    *info.add_newoperations() = logOrder(42);
    manager.addOperations(info);

    EXPECT_TRUE(logger.contains("Failed to upload log files: no log directories configured."));
    // A failed capture keeps its entry, so the status can still be reported, but nothing is left
    // waiting for upload. The entry goes only when removeOperations names its id.
    EXPECT_EQ(statusOf(manager, 42), OperationStatus::FAILED);
    EXPECT_STREQ(OperationsManager::operationStatusName(OperationStatus::FAILED), "FAILED");
    EXPECT_EQ(manager.pendingLogOperationId(), OperationsManager::kNoOperation);

    manager.removeOperations({42});
    EXPECT_TRUE(manager.operations().empty());
}

TEST_F(OperationsManagerTest, ArchiveHoldsEveryFileAndDirectoryButEarlierArchives) {
    const fs::path app = logDirectory("app");
    writeFile(app / "x.log", "first line\n");
    writeFile(app / "sub" / "y.log", "nested\n");
    // Skipped by its name: "tmp-", four groups of four hexadecimal digits joined by hyphens, and
    // ".zip". The next file lacks the groups and has an upper-case ending, so it is captured like
    // any other.
    writeFile(app / "tmp-1a2b-3c4d-5e6f-7a8b.zip", "an earlier archive");
    writeFile(app / "tmp-x.ZIP", "not an archive of ours");

    ASSERT_TRUE(manager.handleOperation(logOrder(5)));
    // After an accepted order the archive exists and waits under this id until reportLogs hands it
    // over.
    EXPECT_EQ(manager.pendingLogOperationId(), 5);
    EXPECT_EQ(statusOf(manager, 5), OperationStatus::IN_PROGRESS);

    ArchiveReader upload;
    EXPECT_TRUE(manager.reportLogs(upload));
    EXPECT_EQ(upload.operationId, 5);
    EXPECT_EQ(fs::path(upload.archivePath).parent_path(), app);
    // Entry names start with the log directory's own name, not its full path. Directories have
    // entries of their own, ending in a slash and without contents.
    EXPECT_EQ(upload.contents, (std::map<std::string, std::string>{{"app/", ""},
                                                                   {"app/x.log", "first line\n"},
                                                                   {"app/sub/", ""},
                                                                   {"app/sub/y.log", "nested\n"},
                                                                   {"app/tmp-x.ZIP", "not an archive of ours"}}));
    EXPECT_FALSE(fs::exists(upload.archivePath));
    EXPECT_EQ(manager.pendingLogOperationId(), OperationsManager::kNoOperation);
    // Handing over the archive clears the pending id and deletes the file but does not finish the
    // operation; that takes completeOperation.
    EXPECT_EQ(statusOf(manager, 5), OperationStatus::IN_PROGRESS);

    manager.completeOperation(5);
    EXPECT_EQ(statusOf(manager, 5), OperationStatus::SUCCESSFUL);
}

TEST_F(OperationsManagerTest, ArchiveGoesIntoTheFirstDirectoryAndHoldsThemAll) {
    // Registered in reverse on purpose: the archive goes into the directory whose path sorts
    // first, a, not into the one registered first.
    const fs::path b = logDirectory("b");
    const fs::path a = logDirectory("a");
    writeFile(b / "b.log", "b");
    writeFile(a / "a.log", "a");

    ASSERT_TRUE(manager.handleOperation(logOrder(1)));
    const std::vector<std::string> created = filesIn(a);
    ASSERT_EQ(created.size(), 2u);
    // The listing may come in either order, so the archive is whichever name is not the log file.
    const std::string archiveName = created[0] == "a.log" ? created[1] : created[0];
    // The 19 characters are four groups of four plus three hyphens, 16 + 3.
    EXPECT_EQ(archiveName.size(), std::string("tmp-").size() + 19 + std::string(".zip").size());
    EXPECT_EQ(archiveName.rfind("tmp-", 0), 0u);

    ArchiveReader upload;
    manager.reportLogs(upload);
    EXPECT_EQ(fs::path(upload.archivePath), a / archiveName);
    EXPECT_EQ(upload.contents,
              (std::map<std::string, std::string>{{"a/", ""}, {"a/a.log", "a"}, {"b/", ""}, {"b/b.log", "b"}}));
}

TEST_F(OperationsManagerTest, ANewerOrderCancelsTheWaitingCaptureAndDeletesItsArchive) {
    const fs::path app = logDirectory("app");
    writeFile(app / "agent.log", "x");
    AppAgentOperationInfo info;
    *info.add_newoperations() = logOrder(7);
    *info.add_newoperations() = logOrder(8);
    // Both orders arrive in one message and are handled in sequence. 7 has its archive waiting
    // when 8 comes, so 7 is cancelled and its file deleted before only that of 8 remains.
    manager.addOperations(info);

    EXPECT_TRUE(logger.contains("Cancelled log upload request 7"));
    EXPECT_EQ(statusOf(manager, 7), OperationStatus::CANCELLED);
    EXPECT_EQ(statusOf(manager, 8), OperationStatus::IN_PROGRESS);
    EXPECT_EQ(manager.pendingLogOperationId(), 8);
    EXPECT_EQ(filesIn(app).size(), 2u);  // the log and the one archive of 8
}

// Status calls for an id without an entry neither create one nor log anything.
TEST_F(OperationsManagerTest, StatusChangesOfUnknownOperationsAreIgnored) {
    manager.completeOperation(3);
    manager.failOperation(3);
    manager.cancelOperation(3);
    EXPECT_TRUE(manager.operations().empty());
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(OperationsManagerTest, ALinkBackToAnEnclosingDirectoryEndsTheWalk) {
    const fs::path app = logDirectory("app");
    writeFile(app / "x.log", "x");
    // Following this link would lead back into app without end. The walk stops at it, and the link
    // gets no entry in the archive either.
    fs::create_directory_symlink(app, app / "loop");

    ASSERT_TRUE(manager.handleOperation(logOrder(1)));
    ArchiveReader upload;
    manager.reportLogs(upload);
    EXPECT_EQ(upload.contents, (std::map<std::string, std::string>{{"app/", ""}, {"app/x.log", "x"}}));
}

TEST_F(OperationsManagerTest, AnArchiveTheUploadCannotTakeFailsItsOperationAtOnce) {
    writeFile(logDirectory("app") / "x.log", "x");
    ASSERT_TRUE(manager.handleOperation(logOrder(3)));

    ArchiveReader upload;
    upload.unreadable = true;
    // The refusal by addFile fails the operation at once, with no later status call needed. The
    // archive is deleted as after a successful hand-over, so no file stays behind.
    EXPECT_FALSE(manager.reportLogs(upload));

    EXPECT_EQ(statusOf(manager, 3), OperationStatus::FAILED);
    EXPECT_EQ(manager.pendingLogOperationId(), OperationsManager::kNoOperation);
    EXPECT_FALSE(fs::exists(upload.archivePath));
}

// The archive leaves the machine: links may not carry other files into it, however they are
// reached, and a deep tree is cut off.
TEST_F(OperationsManagerTest, LinksAreFollowedOnlyWithinTheLogDirectories) {
    const fs::path app = logDirectory("app");
    const fs::path outside = fs::path(root.path()) / "outside";
    writeFile(app / "x.log", "x");
    writeFile(outside / "secret.txt", "secret");
    // This link's target lies inside the log directory, so it is followed and stored under the
    // link's name with the contents of x.log.
    fs::create_symlink(app / "x.log", app / "same.log");
    fs::create_symlink(outside / "secret.txt", app / "secret.log");
    // A directory link leading outside is refused as a whole: neither an entry for "out" nor
    // anything below it may appear.
    fs::create_directory_symlink(outside, app / "out");
    // Inside the log directory, but its target is not.
    fs::create_symlink(fs::path("..") / "outside" / "secret.txt", app / "up.log");

    ASSERT_TRUE(manager.handleOperation(logOrder(1)));
    ArchiveReader upload;
    manager.reportLogs(upload);

    EXPECT_EQ(upload.contents,
              (std::map<std::string, std::string>{{"app/", ""}, {"app/x.log", "x"}, {"app/same.log", "x"}}));
    for (const char* name : {"secret.log", "out", "up.log"}) {
        EXPECT_TRUE(logger.contains("Not capturing " + (app / name).string() +
                                    " in the log file archive: it leads outside the log directories"))
            << name;
    }
}

TEST_F(OperationsManagerTest, NothingDeeperThanTheDepthLimitIsCaptured) {
    const fs::path app = logDirectory("app");
    fs::path deepest = app;
    std::string relative = "app/";
    std::map<std::string, std::string> expected{{"app/", ""}};
    // Each pass goes one directory deeper and expects an entry for it, so the directory at the
    // limit itself is still archived, though empty.
    for (int level = 1; level <= agent::LogCapture::kMaxDepth; ++level) {
        deepest /= "d";
        relative += "d/";
        expected[relative] = "";
    }
    writeFile(deepest.parent_path() / "at-the-limit.log", "kept");
    // Dropping the last two characters, "d/", gives the parent: "app/d/d/" becomes "app/d/". The
    // file there sits at the limit and is kept, while the one inside the deepest directory is one
    // level too far.
    expected[relative.substr(0, relative.size() - 2) + "at-the-limit.log"] = "kept";
    writeFile(deepest / "too-deep.log", "dropped");

    ASSERT_TRUE(manager.handleOperation(logOrder(1)));
    ArchiveReader upload;
    manager.reportLogs(upload);

    EXPECT_EQ(upload.contents, expected);
    EXPECT_TRUE(logger.contains("Not capturing what lies below " + deepest.string() +
                                " in the log file archive: deeper than 16 levels"));
}

// One way to make a capture fail. The name becomes part of the test's name, and the expected line
// is a fragment of the message. The preparing lambdas capture nothing, since they must convert to
// a plain function pointer.
struct CaptureFailure {
    std::string name;
    std::string expectedLine;
    // Prepares the log directory "app" (already registered) so that the capture fails.
    void (*prepare)(DirectoryLogger& logger, const fs::path& app);
};

// Reuses the fixture's directories, logger and manager for each failure case.
class CaptureFailureTest : public OperationsManagerTest, public ::testing::WithParamInterface<CaptureFailure> {};

TEST_P(CaptureFailureTest, FailsTheOperationAndLeavesNoArchive) {
    const fs::path app = logDirectory("app");
    GetParam().prepare(logger, app);

    // As with an ignored order the result is false, but here an entry with status FAILED remains,
    // so the failure can be reported.
    EXPECT_FALSE(manager.handleOperation(logOrder(9)));
    EXPECT_TRUE(logger.contains(GetParam().expectedLine)) << ::testing::PrintToString(logger.messages());
    EXPECT_EQ(statusOf(manager, 9), OperationStatus::FAILED);
    EXPECT_EQ(manager.pendingLogOperationId(), OperationsManager::kNoOperation);
    // A capture may fail after its archive was begun; the partial file must be gone as well.
    for (const std::string& name : filesIn(app)) {
        EXPECT_EQ(name.rfind("tmp-", 0), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, CaptureFailureTest,
    ::testing::Values(CaptureFailure{"ArchiveCannotBeCreated", "Failed to create log file archive: \"",
                                     [](DirectoryLogger& logger, const fs::path& app) {
                                         // The smallest "directory", where the archive goes, is a file.
                                         writeFile(app.parent_path() / "a-file", "");
                                         // "a-file" sorts before "app" because the hyphen comes
                                         // before p, so it is chosen to hold the archive, and no
                                         // file can be created inside a file.
                                         logger.addLogDirectory((app.parent_path() / "a-file").string());
                                     }},
                      CaptureFailure{"ADirectoryIsMissing",
                                     "Failed to build log file archive: Read error: No such file",
                                     [](DirectoryLogger& logger, const fs::path& app) {
                                         // "z-missing" sorts after "app", so the archive is
                                         // created in app and the failure comes only while the
                                         // directories are being read.
                                         logger.addLogDirectory((app.parent_path() / "z-missing").string());
                                     }},
                      CaptureFailure{"ALinkLeadsNowhere", "dangling.log for log file archive: No such file",
                                     [](DirectoryLogger&, const fs::path& app) {
                                         // gone.log is never written, so the link has no target.
                                         // This fails the whole capture, unlike a link leading
                                         // outside, which is only left out.
                                         fs::create_symlink(app / "gone.log", app / "dangling.log");
                                     }}),
    [](const ::testing::TestParamInfo<CaptureFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace vln
