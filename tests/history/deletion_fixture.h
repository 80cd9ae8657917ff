// The history window and the real main window in the test process, with copies on the suite's FTP
// servers and in the web-service stand-in, so that a deletion goes the whole way and its result
// comes back through mainProc.
#pragma once
#include "core/environment.h"
#include "core/settings.h"
#include "history/historywindow_fixture.h"
#include "history/remotedelete.h"
#include "output/standin.h"
#include "output/upload.h"
#include "output/webservice.h"
#include "support/servers.h"

#include <curl/curl.h>

#include <functional>

struct OnDisk {
    bool server, local, preview, entry, row;
    bool operator==(const OnDisk&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const OnDisk& d) {
    return out << "server " << d.server << ", local " << d.local << ", preview " << d.preview << ", entry " << d.entry
               << ", row " << d.row;
}

class DeletionTest : public HistoryWindowTest {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        HistoryWindowTest::SetUp();
        ASSERT_TRUE(stand.open());
        ASSERT_TRUE(ftpServersRunning());
        ftpUser = env(L"ORVANESHOT_TEST_FTP_USER");
        webServiceStopping = false;
        s = Settings{};
        s.folder = dir.path();
        s.startup = false;
        s.sound = false;
        useFtp(L"FTPS");
        jsonPath = file(L"OrvaneShot.json");
        uploadMode = false;
        activeUploads = 0;
        ASSERT_NE(createMainWindow(), nullptr);
    }
    void TearDown() override {
        settleDeletions();
        if (mainWnd && IsWindow(mainWnd)) DestroyWindow(mainWnd);
        mainWnd = nullptr;
        pump();
        activeUploads = 0;
        historyBulkRunning = false;
        HistoryWindowTest::TearDown();
    }

    // The suite's drop boxes: plain FTP whose account may upload but not delete (DELE is refused with
    // 550), each answering NLST in its own way (tests/servers/ftp_server.py).
    static constexpr const wchar_t* DropBoxes[] = {L"unopened", L"refused", L"cut", L"prefixed"};
    // Its name among the suite's servers.
    static std::wstring dropBox(const std::wstring& box) {
        std::wstring upper = box;
        for (wchar_t& c : upper)
            c = static_cast<wchar_t>(towupper(c));
        return L"DROPBOX_" + upper;
    }

    // The settings' FTP account: "FTPS" or "FTP" of the suite, or one of its drop boxes.
    void useFtp(const std::wstring& server) {
        useFtpServer(s, server == L"FTP" || server == L"FTPS" ? server : dropBox(server));
        s.plain_ftp = server != L"FTPS";
    }
    // The folder of the server an account on this port uses: a drop box's own, else the plain or the
    // FTPS server's.
    static std::wstring ftpRoot(int port, bool plain) {
        for (const wchar_t* box : DropBoxes)
            if (ftpServerPort(dropBox(box)) == port) return ftpServerRoot(dropBox(box));
        return ftpServerRoot(plain ? L"FTP" : L"FTPS");
    }

    // An entry uploaded by FTP with the current account: its file in the server's folder, a saved
    // local file and a preview.
    HistoryEntry ftpEntry(const std::wstring& name, bool local = true) {
        const std::wstring remote = L"shots/" + uniqueTag() + L" " + name;
        writeBytes(ftpRoot(s.port, s.plain_ftp) + L"\\" + remote, "server copy");
        HistoryEntry e = add(L"2026-02-01 10:00:00", 64, 0xFF2050E0, local, remote);
        HistoryEntry& live = history.front();
        live.remote_host = s.host;
        live.remote_user = s.user;
        live.remote_port = s.port;
        live.remote_plain = s.plain_ftp;
        live.uploaded = true;
        live.url = L"https://example.com/" + name;
        EXPECT_TRUE(dbWrite(live));
        return live;
    }
    // Another file in the folder the current account uploads to: a listing with no name in it proves
    // nothing, so a copy counts as gone only beside other files.
    void besideOtherFiles() {
        writeBytes(ftpRoot(s.port, s.plain_ftp) + L"\\shots\\" + uniqueTag() + L" neighbour.png", "another copy");
    }
    // The entry's copy in the FTP server's folder, for FTP entries.
    static std::wstring serverFile(const HistoryEntry& e) {
        std::wstring path = e.remote_path;
        for (wchar_t& c : path)
            if (c == L'/') c = L'\\';
        return ftpRoot(e.remote_port, e.remote_plain) + L"\\" + path;
    }

    // An entry uploaded to a cloud store through the stand-in, with a saved local file and a preview.
    HistoryEntry cloudEntry(int provider, bool local = true) {
        const std::wstring key = cloudUpload(provider);
        add(L"2026-02-01 11:00:00", 64, 0xFF20E050, local);
        HistoryEntry& live = history.front();
        live.provider = provider;
        live.cloud_public_id = key;
        live.cloud_created_at = 1767225600;
        live.url = L"https://example.com/cloud.png";
        live.uploaded = true;
        EXPECT_TRUE(dbWrite(live));
        return live;
    }
    // Uploads a small image the way the program does, its result going to a window of the test.
    std::wstring cloudUpload(int provider) {
        UploadSink sink;
        const std::wstring image = file(uniqueTag() + L" upload.png");
        writeBytes(image, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, 'p'));
        Settings settings = s;
        settings.upload_method = provider;
        HWND main = mainWnd;
        mainWnd = sink.window();
        startUpload(settings, image, false, false, L"", L"");
        mainWnd = main;
        std::unique_ptr<UploadResult> r = sink.takeOne(std::chrono::seconds(60));
        EXPECT_TRUE(r && r->ok) << (r ? utf8(r->message) : "no upload result");
        return r ? r->remoteKey : L"";
    }
    // The cloud copy is still in the stand-in's store.
    bool inCloud(const HistoryEntry& e) const {
        const nlohmann::json stored = stand.store(storedInstallId());
        const std::string key = utf8(e.cloud_public_id);
        for (const auto* list : {&stored["objects"], &stored["images"]})
            for (const auto& item : *list)
                if (item.dump().find(key) != std::string::npos) return true;
        return false;
    }

    // Pumps until no deletion is in flight and nothing is queued.
    void settleDeletions(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while ((activeUploads.load() > 0 || historyBulkRunning) && std::chrono::steady_clock::now() < end) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            pump();
        }
        pump();
        EXPECT_EQ(activeUploads.load(), 0) << "a deletion did not finish in time";
    }
    // Runs the action with every box answered (Yes by default) and waits for the deletions it started.
    std::vector<SeenBox> answered(const std::function<void()>& action, int answer = IDYES) {
        BoxWatcher watcher;
        watcher.answerWith(answer);
        action();
        settleDeletions();
        Sleep(100);
        return watcher.seen();
    }
    // "Delete everywhere" on the entry from the history window's button.
    std::vector<SeenBox> deleteEverywhere(const std::wstring& id) {
        return answered([&] {
            openHistory();
            refreshHistoryList(); // the fixture adds entries behind the open window's back
            for (size_t i = 0; i < items().size(); ++i)
                if (items()[i].id == id) selectOnly({static_cast<int>(i)});
            press(IdHistoryDeleteEverywhere);
        });
    }

    // What is left of an entry: its server copy (FTP or cloud), local file, preview, entry and row.
    OnDisk left(const HistoryEntry& e) {
        TestDb db(file(L"OrvaneShot.db"));
        const std::string row = db.one(("SELECT count(*) FROM history WHERE id='" + utf8(e.id) + "'").c_str());
        bool server = false;
        if (!e.remote_path.empty()) server = fileExists(serverFile(e));
        if (!e.cloud_public_id.empty()) server = inCloud(e);
        return {server, !e.local_path.empty() && fileExists(e.local_path), fileExists(previewPath(e)),
                findHistoryEntry(e.id) != nullptr, row == "1"};
    }
    // The row's remote fields as stored: remote_path, cloud_public_id, provider, uploaded, url.
    std::string rowRemote(const HistoryEntry& e) {
        TestDb db(file(L"OrvaneShot.db"));
        const auto rows = db.rows(
            ("SELECT remote_path,cloud_public_id,provider,uploaded,url FROM history WHERE id='" + utf8(e.id) + "'")
                .c_str());
        if (rows.empty()) return "no row";
        std::string out;
        for (const std::string& c : rows[0])
            out += c + "|";
        return out;
    }
    void dbExec(const char* sql) {
        TestDb db(file(L"OrvaneShot.db"));
        db.exec(sql);
    }

    StandIn stand;
    std::wstring ftpUser;
};
