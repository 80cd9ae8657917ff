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

    // The suite's plain-FTP servers that answer NLST (and some SIZE) in their own ways, by their listing
    // (tests/servers/ftp_server.py): drop boxes, whose account may upload but not delete (DELE is refused
    // with 550 while the file stays), and accounts that may delete (emptyrefused).
    static constexpr const wchar_t* Listings[] = {L"unopened",   L"refused", L"cut",         L"prefixed",
                                                  L"unreadable", L"dotted",  L"emptyrefused"};
    static bool isAccount(const std::wstring& listing) { return listing == L"emptyrefused"; }
    // Its name among the suite's servers.
    static std::wstring dropBox(const std::wstring& listing) {
        std::wstring upper = listing;
        for (wchar_t& c : upper)
            c = static_cast<wchar_t>(towupper(c));
        return (isAccount(listing) ? L"ACCOUNT_" : L"DROPBOX_") + upper;
    }
    // The name before each command it received in the command log.
    static std::string loggedName(const std::wstring& server) {
        if (server == L"FTP" || server == L"FTPS") return server == L"FTP" ? "plain" : "ftps";
        return (isAccount(server) ? "account-" : "dropbox-") + utf8(server);
    }

    // The settings' FTP account: "FTPS" or "FTP" of the suite, or one of its drop boxes or accounts.
    void useFtp(const std::wstring& server) {
        useFtpServer(s, server == L"FTP" || server == L"FTPS" ? server : dropBox(server));
        s.plain_ftp = server != L"FTPS";
    }
    // The folder of the server an account on this port uses: a drop box's or an account's own, else the
    // plain or the FTPS server's.
    static std::wstring ftpRoot(int port, bool plain) {
        for (const wchar_t* listing : Listings)
            if (ftpServerPort(dropBox(listing)) == port) return ftpServerRoot(dropBox(listing));
        return ftpServerRoot(plain ? L"FTP" : L"FTPS");
    }

    // An entry uploaded by FTP with the current account: its file in the server's folder, a saved
    // local file and a preview.
    HistoryEntry ftpEntry(const std::wstring& name, bool local = true) {
        return ftpEntryAt(L"shots/" + uniqueTag() + L" " + name, name, local);
    }
    // The same with its copy alone in a folder of its own ("shots/<tag>/<name>"), as a user who uploads
    // into a folder per capture has it.
    HistoryEntry ftpEntryInItsOwnFolder(const std::wstring& name, bool local = true) {
        const std::wstring folder = L"shots/" + uniqueTag();
        EXPECT_TRUE(
            CreateDirectoryW(windowsSeparators(ftpRoot(s.port, s.plain_ftp) + L"\\" + folder).c_str(), nullptr));
        return ftpEntryAt(folder + L"/" + name, name, local);
    }
    HistoryEntry ftpEntryAt(const std::wstring& remote, const std::wstring& name, bool local) {
        writeBytes(windowsSeparators(ftpRoot(s.port, s.plain_ftp) + L"\\" + remote), "server copy");
        add(L"2026-02-01 10:00:00", 64, 0xFF2050E0, local, remote);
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
    static std::wstring windowsSeparators(std::wstring path) {
        for (wchar_t& c : path)
            if (c == L'/') c = L'\\';
        return path;
    }
    // The entry's copy in the FTP server's folder, for FTP entries.
    static std::wstring serverFile(const HistoryEntry& e) {
        return windowsSeparators(ftpRoot(e.remote_port, e.remote_plain) + L"\\" + e.remote_path);
    }
    // The folder on the server that holds the entry's copy.
    static std::wstring serverFolder(const HistoryEntry& e) {
        const std::wstring file = serverFile(e);
        return file.substr(0, file.rfind(L'\\'));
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
    // The same with the box of this text answered with answer and every other one Yes. Inside that box,
    // before its answer, inside() runs on this thread: the watcher sends it to a window of this thread,
    // which the box's own message loop serves, as it serves the program's windows while the box is up.
    std::vector<SeenBox> answeredInside(const std::function<void()>& action, const std::wstring& text, int answer,
                                        std::function<void()> inside) {
        const HWND sink = messageSink(L"OrvaneTestInsideBox", &runInside);
        EXPECT_NE(sink, nullptr);
        BoxWatcher watcher;
        watcher.answerWith(IDYES);
        watcher.beforeAnswering([&](const std::wstring& shown) {
            if (shown != text) {
                watcher.answerWith(IDYES);
                return;
            }
            DWORD_PTR ran = 0;
            SendMessageTimeoutW(sink, WM_APP, 0, reinterpret_cast<LPARAM>(&inside), SMTO_NORMAL, 30000, &ran);
            watcher.answerWith(answer);
        });
        action();
        settleDeletions();
        Sleep(100);
        DestroyWindow(sink);
        return watcher.seen();
    }
    static LRESULT CALLBACK runInside(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg != WM_APP) return DefWindowProcW(w, msg, wParam, lParam);
        if (auto* work = reinterpret_cast<std::function<void()>*>(lParam); work && *work) (*work)();
        return 1;
    }
    // "Delete everywhere" on the entry from the history window's button.
    std::vector<SeenBox> deleteEverywhere(const std::wstring& id) { return answered(pressDeleteEverywhere(id)); }
    std::function<void()> pressDeleteEverywhere(const std::wstring& id) {
        return [this, id] {
            openHistory();
            refreshHistoryList(); // the fixture adds entries behind the open window's back
            for (size_t i = 0; i < items().size(); ++i)
                if (items()[i].id == id) selectOnly({static_cast<int>(i)});
            press(IdHistoryDeleteEverywhere);
        };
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
