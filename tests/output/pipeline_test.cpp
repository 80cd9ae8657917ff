// The outputs of a capture: the rules as tables, commitBitmap on real files and the real clipboard, and
// whole captures uploaded over FTPS to the suite's server (started by scripts/test.sh) with the real
// main window receiving the result.
#include "output/pipeline.h"

#include "core/environment.h"
#include "history/entries.h"
#include "history/history_fixture.h"
#include "history/thumbnails.h"
#include "output/images.h"
#include "output/upload.h"
#include "output/pipeline_fixture.h"
#include "support/servers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <set>

namespace {

const std::wstring NeedsFtpUrl = L"Copy link requires FTP and a public base URL.";
const std::wstring NeedsUpload = L"Copy link requires upload enabled.";
const std::wstring NoOutput = L"Configure an output in settings first.";
const std::wstring NoFolder = L"The local save folder does not exist.";
const std::wstring NotTracked = L"Upload was not started because the image could not be tracked in history.";

Settings outputs(bool local, bool upload, int clipboard, int method = ProviderFtp, const wchar_t *url = L"") {
    Settings v;
    v.local = local;
    v.upload = upload;
    v.clipboard = clipboard;
    v.upload_method = method;
    v.url = url;
    return v;
}

} // namespace

// ---- Rules ----------------------------------------------------------------------------------

TEST(OutputRules, ProblemsThatStopACommit) {
    struct Case {
        Settings settings;
        std::wstring message;
    } cases[] = {
        {outputs(true, true, ClipboardLink, ProviderFtp), NeedsFtpUrl},
        {outputs(false, true, ClipboardLink, ProviderFtp), NeedsFtpUrl},
        {outputs(true, true, ClipboardLink, ProviderFtp, L"https://i.example.test/"), L""},
        {outputs(true, true, ClipboardLink, ProviderCloudinary), L""},
        // A rotating upload is resolved to a cloud store first, which needs no public base URL.
        {outputs(true, true, ClipboardLink, rotateProviderOver(std::vector<HistoryEntry>{})), L""},
        {outputs(false, true, ClipboardNone), L""},
        {outputs(true, true, ClipboardImage), L""},
        {outputs(true, false, ClipboardLink, ProviderFtp, L"https://i.example.test/"), NeedsFtpUrl},
        {outputs(true, false, ClipboardLink, ProviderRotate), NeedsUpload},
        {outputs(true, false, ClipboardLink, ProviderBackblazeB2), NeedsUpload},
        {outputs(false, false, ClipboardLink, ProviderRotate), NoOutput},
        {outputs(false, false, ClipboardNone), NoOutput},
        {outputs(false, false, ClipboardImage), L""},
        {outputs(true, false, ClipboardNone), L""},
        {outputs(true, false, ClipboardImage), L""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(outputProblem(c.settings), c.message)
            << "local " << c.settings.local << " upload " << c.settings.upload << " clipboard " << c.settings.clipboard
            << " method " << c.settings.upload_method;
    EXPECT_EQ(formatExtension(FormatPng), L".png");
    EXPECT_EQ(formatExtension(FormatJpeg), L".jpg");
    EXPECT_EQ(formatExtension(FormatWebp), L".webp");
}

TEST(OutputRules, ATakenNameGetsTheNextFreeNumber) {
    std::set<std::wstring> taken;
    std::vector<std::wstring> asked;
    auto exists = [&](const std::wstring &path) {
        asked.push_back(path);
        return taken.count(path) > 0;
    };
    EXPECT_EQ(avoidExistingName(L"C:\\shots", L"Shot_1.png", exists), L"Shot_1.png");
    EXPECT_EQ(asked, std::vector<std::wstring>{L"C:\\shots\\Shot_1.png"});

    taken = {L"C:\\shots\\Shot_1.png"};
    EXPECT_EQ(avoidExistingName(L"C:\\shots\\", L"Shot_1.png", exists), L"Shot_1 (2).png");
    taken.insert(L"C:\\shots\\Shot_1 (2).png");
    EXPECT_EQ(avoidExistingName(L"C:\\shots", L"Shot_1.png", exists), L"Shot_1 (3).png");
    taken.insert(L"C:\\shots\\Shot_1 (4).png"); // a gap is filled first
    EXPECT_EQ(avoidExistingName(L"C:\\shots", L"Shot_1.png", exists), L"Shot_1 (3).png");

    for (int i = 2; i <= 999; ++i)
        taken.insert(L"C:\\shots\\Shot_1 (" + std::to_wstring(i) + L").png");
    asked.clear();
    EXPECT_EQ(avoidExistingName(L"C:\\shots", L"Shot_1.png", exists), L"Shot_1 (1000).png") << "counting goes on";
    EXPECT_EQ(asked.size(), 1000u);
    taken.insert(L"C:\\shots\\Shot_1 (1000).png");
    EXPECT_EQ(avoidExistingName(L"C:\\shots", L"Shot_1.png", exists), L"Shot_1 (1001).png");

    // A folder that claims every name gets no name at all rather than one saved over.
    size_t probes = 0;
    auto everything = [&](const std::wstring &) { return ++probes > 0; };
    EXPECT_EQ(avoidExistingName(L"C:\\shots", L"Shot_1.png", everything), L"");
    EXPECT_EQ(probes, static_cast<size_t>(MaxNameNumber));

    taken = {L"D:\\a.b\\Shot"};
    EXPECT_EQ(avoidExistingName(L"D:\\a.b", L"Shot", exists), L"Shot (2)") << "no dot: no extension";
    taken = {L"D:\\x\\v1.2.jpg"};
    EXPECT_EQ(avoidExistingName(L"D:\\x", L"v1.2.jpg", exists), L"v1.2 (2).jpg") << "split at the last dot";
}

TEST(OutputRules, HistoryCopyKeepsShortExtensions) {
    struct Case {
        const wchar_t *path, *extension;
    } cases[] = {
        {L"C:\\pics\\photo.jpeg", L".jpeg"},       {L"C:\\pics\\photo", L".png"},
        {L"C:\\my.pics\\photo", L".png"},          {L"C:/my.pics/photo", L".png"},
        {L"C:\\pics\\photo.tiff", L".tiff"},       {L"C:\\pics\\scan.backup", L".png"},
        {L"C:\\pics\\archive.tar.webp", L".webp"}, {L"C:\\pics\\a.b1234", L".b1234"},
        {L"C:\\pics\\a.b12345", L".png"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(historyCopyExtension(c.path), c.extension) << c.path;
}

TEST(OutputRules, ExplorerUploadsRemoteName) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    Settings original;
    original.name_original = true;
    original.name_template = L"up_{name}";
    Settings templated = original;
    templated.name_original = false;
    Settings onlyName = templated;
    onlyName.name_template = L"{name}";
    struct Case {
        const Settings &settings;
        const wchar_t *path, *name;
    } cases[] = {
        {original, L"C:\\pics\\photo.jpeg", L"photo.jpeg"},
        {original, L"C:\\pics\\photo", L"photo"},
        {templated, L"C:\\pics\\photo.jpeg", L"up_photo.jpeg"},
        {templated, L"C:\\my.pics\\photo", L"up_photo.png"},
        {onlyName, L"C:/pics/holiday.2024.PNG", L"holiday.2024.PNG"},
        // The extension is appended as it is; a line break in it would reach the server's command line.
        {onlyName, L"C:\\pics\\odd.p\rng", L"odd.p\rng"},
        {templated, L"C:\\pics\\odd.p\nng", L"odd.p\nng"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(externalRemoteName(c.settings, c.path), c.name) << c.path;
}

// ---- Committing captures --------------------------------------------------------------------

namespace {

std::pair<UINT, UINT> imageSize(const std::wstring &path) {
    Gdiplus::Bitmap file(path.c_str());
    if (file.GetLastStatus() != Gdiplus::Ok) return {0, 0};
    return {file.GetWidth(), file.GetHeight()};
}

bool clipboardHas(UINT format) { return IsClipboardFormatAvailable(format) != FALSE; }

// The one file in the folder (an upload-only capture's temporary copy), or empty when there is not exactly one.
std::wstring onlyFileIn(const std::wstring &folder) {
    std::vector<std::wstring> names = namesIn(folder);
    return names.size() == 1 ? folder + L"\\" + names[0] : std::wstring();
}

} // namespace

// ---- Another program at work while a capture is saved ------------------------------------------

// A commit encodes its file on a thread of its own, which the process starts once the name was chosen
// and which ends once the file is in place, before the commit goes on to the clipboard and the history.
// Windows runs the executable's TLS callbacks on every thread as it starts and as it ends: another
// program's write placed there lands exactly between those steps, never a step sooner or later.
namespace {

struct WriteAtThreadStep {
    std::atomic<bool> armed{false};
    std::wstring path;
    std::string bytes;
    bool onlyOverAFile = false; // acts only once the file is there
    std::atomic<int> done{0};
};
WriteAtThreadStep atThreadStart, atThreadEnd;
HANDLE threadStarted = CreateEventW(nullptr, FALSE, FALSE, nullptr);

void writeAt(WriteAtThreadStep &step) {
    if (!step.armed.load() || (step.onlyOverAFile && !fileExists(step.path))) return;
    bool armed = true;
    if (!step.armed.compare_exchange_strong(armed, false)) return;
    writeBytes(step.path, step.bytes);
    ++step.done;
}

void NTAPI onThreadStep(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) {
        writeAt(atThreadStart);
        SetEvent(threadStarted);
    } else if (reason == DLL_THREAD_DETACH) {
        writeAt(atThreadEnd);
    }
}

} // namespace

extern "C" {
extern PIMAGE_TLS_CALLBACK pipelineThreadSteps;
PIMAGE_TLS_CALLBACK pipelineThreadSteps __attribute__((section(".CRT$XLF"), used)) = onThreadStep;
}

// ---- A heap that cannot give a screen-sized block -------------------------------------------------

// This test program's own operator new, which every allocation of the program's code linked into it goes
// through. While refusedFrom is set, each request of at least that many bytes fails as it does when the
// memory is used up: std::bad_alloc is thrown.
namespace {
std::atomic<size_t> refusedFrom{0};
std::atomic<int> refusals{0};
} // namespace

void *operator new(std::size_t size) {
    const size_t limit = refusedFrom.load();
    if (limit != 0 && size >= limit) {
        ++refusals;
        throw std::bad_alloc();
    }
    for (;;) {
        if (void *p = std::malloc(size != 0 ? size : 1)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

namespace {

// A capture of a whole screen, opaque, with every colour channel varying: of this desktop, or of a 4K screen.
ARGB screenPattern(int x, int y) {
    return 0xFF000000u | static_cast<ARGB>(x * 3 & 0xFF) << 16 | static_cast<ARGB>(y * 5 & 0xFF) << 8 |
           static_cast<ARGB>((x ^ y) & 0xFF);
}
std::unique_ptr<Gdiplus::Bitmap> screenSized(ARGB (*pixel)(int x, int y)) {
    return makeBitmap(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), pixel);
}
std::unique_ptr<Gdiplus::Bitmap> fourKScreen(ARGB (*pixel)(int x, int y)) { return makeBitmap(3840, 2160, pixel); }

// The picture of a PNG held in memory as GDI+ decodes it; empty when it is none.
std::vector<ARGB> pngPicture(const std::string &png) {
    TempDir dir;
    writeBytes(dir.file(L"decoded.png"), png);
    Gdiplus::Bitmap decoded(dir.file(L"decoded.png").c_str());
    return decoded.GetLastStatus() == Gdiplus::Ok ? pixelsOf(decoded) : std::vector<ARGB>();
}

// The picture of a 24-bit bottom-up DIB as opaque pixels, rows top first; empty when it is none.
std::vector<ARGB> dibPicture(const std::string &dib) {
    BITMAPINFOHEADER header{};
    if (dib.size() < sizeof header) return {};
    memcpy(&header, dib.data(), sizeof header);
    const size_t w = static_cast<size_t>(header.biWidth), h = static_cast<size_t>(header.biHeight);
    const size_t stride = (w * 3 + 3) & ~size_t{3};
    if (header.biBitCount != 24 || header.biWidth <= 0 || header.biHeight <= 0 ||
        dib.size() < sizeof header + stride * h)
        return {};
    std::vector<ARGB> pixels;
    pixels.reserve(w * h);
    for (size_t y = 0; y < h; ++y) {
        const auto *row = reinterpret_cast<const BYTE *>(dib.data()) + sizeof header + (h - 1 - y) * stride;
        for (size_t x = 0; x < w; ++x)
            pixels.push_back(0xFF000000u | static_cast<ARGB>(row[3 * x + 2]) << 16 |
                             static_cast<ARGB>(row[3 * x + 1]) << 8 | row[3 * x]);
    }
    return pixels;
}

} // namespace

TEST_F(PipelineTest, AClipboardOnlyCaptureIsCopiedAndRecordedWithoutAFile) {
    s.local = false;
    s.upload = false;
    s.clipboard = ClipboardImage;
    emptyClipboard();
    captureDirect = true;

    EXPECT_EQ(commit(), std::vector<std::wstring>{});

    EXPECT_EQ(namesIn(shots), std::vector<std::wstring>{});
    EXPECT_TRUE(clipboardHas(CF_DIB));
    ASSERT_EQ(history.size(), 1u);
    const HistoryEntry &e = history[0];
    EXPECT_EQ(e.local_path, L"");
    EXPECT_EQ(e.remote_path, L"");
    EXPECT_FALSE(e.pending);
    EXPECT_EQ(imageSize(previewPath(e)), std::make_pair(48u, 32u));
    EXPECT_EQ(TestDb(dir.file(L"OrvaneShot.db")).one("SELECT count(*) FROM history"), "1");
    EXPECT_FALSE(IsWindow(editor)) << "a completed commit closes the editor";
    EXPECT_FALSE(captureDirect);
    EXPECT_EQ(activeUploads.load(), 0);
}

// The preview is always a PNG of the capture. A capture saved as PNG already wrote those very bytes
// (the same image through the same encoder), so the preview is that file's copy; any other format
// gets a PNG preview of its own.
TEST_F(PipelineTest, ThePreviewIsAPngOfTheCaptureWhateverTheFormat) {
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardNone;
    const std::wstring encodedAgain = dir.file(L"again.png");
    ASSERT_TRUE(saveImage(image.get(), encodedAgain, FormatPng, 100));
    for (int format : {FormatPng, FormatJpeg, FormatWebp}) {
        s.format = format;
        s.name_template = L"format " + std::to_wstring(format);
        editor = CreateWindowExW(0, L"STATIC", L"editor", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, inst, nullptr);
        EXPECT_EQ(commit(), std::vector<std::wstring>{});
        ASSERT_FALSE(history.empty());
        const std::string preview = readBytes(previewPath(history[0]));
        EXPECT_TRUE(preview == readBytes(encodedAgain)) << format << ": the bytes a PNG encode of the capture gives";
        if (format == FormatPng) {
            EXPECT_TRUE(preview == readBytes(history[0].local_path)) << "the saved file's bytes";
        }
        Gdiplus::Bitmap back(previewPath(history[0]).c_str());
        EXPECT_EQ(pixelsOf(back), pixelsOf(*image)) << format;
    }
}

static std::string clipboardBytes(UINT format) {
    std::string bytes;
    if (!OpenClipboard(nullptr)) return bytes;
    if (HANDLE data = GetClipboardData(format)) {
        if (const void *p = GlobalLock(data)) {
            bytes.assign(static_cast<const char *>(p), GlobalSize(data));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return bytes;
}

// Every output of a commit is made of the capture itself, whatever is made at the same time: the file is
// what saveImage makes of it, the clipboard's PNG is its PNG (for a capture saved as PNG the saved file's
// very bytes, written through the same encoder from the same pixels), the DIB is its DIB, and the first
// thumbnail is the one drawn of it; also for a capture whose resolution is not the screen's, which a PNG
// records.
TEST_F(PipelineTest, EveryOutputIsMadeOfTheCaptureWhateverTheFormat) {
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardImage;
    const UINT pngFormat = RegisterClipboardFormatW(L"PNG");
    for (Gdiplus::REAL dpi : {0.0f, 72.0f}) {
        if (dpi > 0) {
            ASSERT_EQ(image->SetResolution(dpi, dpi), Gdiplus::Ok);
        }
        const std::string encoded = pngInMemory(image.get());
        ASSERT_GT(encoded.size(), 8u);
        std::vector<BYTE> dib(dibBytes(48, 32));
        ASSERT_TRUE(writeDib(image.get(), dib.data()));
        const std::wstring thumb = dir.file(L"thumb.png");
        std::unique_ptr<Gdiplus::Bitmap> drawn =
            historyThumbOf(image.get(), historyThumbColors(darkTheme), historyThumbWidth(), historyThumbHeight());
        ASSERT_TRUE(drawn && writeHistoryThumb(*drawn, thumb));
        for (int format : {FormatPng, FormatJpeg, FormatWebp}) {
            const std::string what = std::to_string(format) + (dpi > 0 ? " at 72 dpi" : "");
            s.format = format;
            s.name_template = L"out " + std::to_wstring(format) + L" " + std::to_wstring(static_cast<int>(dpi));
            const std::wstring file = dir.file(L"reference" + formatExtension(format));
            ASSERT_TRUE(saveImage(image.get(), file, format, s.quality));
            emptyClipboard();
            editor = CreateWindowExW(0, L"STATIC", L"editor", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, inst, nullptr);
            EXPECT_EQ(commit(), std::vector<std::wstring>{});
            ASSERT_FALSE(history.empty());
            EXPECT_TRUE(readBytes(history[0].local_path) == readBytes(file)) << what << ": the file";
            const std::string png = clipboardBytes(pngFormat);
            EXPECT_TRUE(png == encoded) << what << ": the bytes a PNG encode of the capture gives";
            if (format == FormatPng) {
                EXPECT_TRUE(png == readBytes(history[0].local_path)) << what << ": the saved file's bytes";
            }
            const std::string shown = clipboardBytes(CF_DIB);
            EXPECT_TRUE(shown.compare(0, dib.size(), reinterpret_cast<const char *>(dib.data()), dib.size()) == 0)
                << what << ": the DIB";
            EXPECT_TRUE(readBytes(historyThumbPath(history[0])) == readBytes(thumb)) << what << ": the thumbnail";
        }
    }
}

TEST_F(PipelineTest, ALocalFileAvoidsTakenNamesOnDisk) {
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardNone;
    s.name_template = L"Shot_1";
    writeBytes(shots + L"\\Shot_1.png", "older capture");

    EXPECT_EQ(commit(), std::vector<std::wstring>{});
    editor = nullptr;
    EXPECT_EQ(commit(), std::vector<std::wstring>{});
    EXPECT_EQ(namesIn(shots), (std::vector<std::wstring>{L"Shot_1 (2).png", L"Shot_1 (3).png", L"Shot_1.png"}));
    EXPECT_EQ(readBytes(shots + L"\\Shot_1.png"), "older capture");
    EXPECT_EQ(imageSize(shots + L"\\Shot_1 (3).png"), std::make_pair(48u, 32u));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].local_path, shots + L"\\Shot_1 (3).png");
    EXPECT_EQ(history[1].local_path, shots + L"\\Shot_1 (2).png");

    s.name_avoid = false;
    s.format = FormatJpeg;
    writeBytes(shots + L"\\Shot_1.jpg", "older capture");
    EXPECT_EQ(commit(), std::vector<std::wstring>{});
    EXPECT_EQ(imageSize(shots + L"\\Shot_1.jpg"), std::make_pair(48u, 32u)) << "overwritten without name avoidance";
}

// "Avoid overwriting local files" chose a free name, and another program, or another PC writing to the
// same folder, takes it while the file is encoded: that file stays as it is, and the capture moves on to
// the next free name, under which it is recorded and uploaded.
TEST_F(PipelineTest, ANameTakenWhileTheFileIsEncodedIsNotReplaced) {
    s.local = true;
    s.upload = true;
    s.upload_method = ProviderFtp;
    s.host = L"127.0.0.1";
    s.port = 1; // nothing listens: the upload fails with its box
    s.plain_ftp = true;
    s.remote = L"/shots";
    s.clipboard = ClipboardNone;
    s.name_avoid = true;
    s.name_template = L"Shot_1";
    writeBytes(shots + L"\\Shot_1.png", "older capture");
    atThreadStart.path = shots + L"\\Shot_1 (2).png";
    atThreadStart.bytes = "another PC's capture";
    atThreadStart.onlyOverAFile = false;
    atThreadStart.done = 0;
    std::vector<std::wstring> boxes;
    {
        ResetEvent(threadStarted);
        BoxWatcher watcher;
        ASSERT_EQ(WaitForSingleObject(threadStarted, 10000), WAIT_OBJECT_0) << "the box watcher's thread started";
        // The next thread to start is the commit's encoder, once the name "Shot_1 (2).png" was chosen.
        atThreadStart.armed = true;
        commitBitmap(image.get(), editor);
        atThreadStart.armed = false;
        ASSERT_EQ(atThreadStart.done.load(), 1) << "the name was taken while the file was encoded";
        EXPECT_TRUE(readBytes(shots + L"\\Shot_1 (2).png") == "another PC's capture") << "not replaced";
        EXPECT_EQ(namesIn(shots), (std::vector<std::wstring>{L"Shot_1 (2).png", L"Shot_1 (3).png", L"Shot_1.png"}));
        EXPECT_EQ(imageSize(shots + L"\\Shot_1 (3).png"), std::make_pair(48u, 32u));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].local_path, shots + L"\\Shot_1 (3).png");
        EXPECT_EQ(history[0].remote_path, L"/shots/Shot_1 (3).png") << "uploaded under the name it was saved as";
        EXPECT_FALSE(IsWindow(editor));
        pumpUntilUploadsEnd();
        ASSERT_TRUE(watcher.waitFor(1));
        boxes = watcher.texts();
    }
    EXPECT_EQ(boxes.size(), 1u) << "the failed upload's";
}

// Another program (a sync tool, an optimiser) rewrites a screen-sized capture's file as soon as it is
// in place: the clipboard's PNG and the preview are still the bytes that were written, the capture
// itself, and the clipboard's PNG shows the picture its DIB shows. The capture of a 4K screen takes the
// thumbnail long enough to draw that the file is being encoded meanwhile: each thread must read the
// pixels through a view of its own, or GDI+ refuses one of them.
TEST_F(PipelineTest, AFileRewrittenAsSoonAsItIsThereChangesNeitherTheClipboardNorThePreview) {
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardImage;
    s.format = FormatPng;
    s.name_template = L"whole screen";
    image = fourKScreen(screenPattern);
    const std::vector<ARGB> capture = pixelsOf(*image);
    const std::string written = pngInMemory(image.get());
    ASSERT_GT(written.size(), 8u);
    std::unique_ptr<Gdiplus::Bitmap> thumb =
        historyThumbOf(image.get(), historyThumbColors(darkTheme), historyThumbWidth(), historyThumbHeight());
    const std::wstring drawn = dir.file(L"thumb.png");
    ASSERT_TRUE(thumb && writeHistoryThumb(*thumb, drawn));
    const std::wstring path = shots + L"\\whole screen.png";
    atThreadEnd.path = path;
    atThreadEnd.bytes = pngInMemory(fourKScreen([](int, int y) -> ARGB { return 0xFF000000u | (y & 0xFF); }).get());
    atThreadEnd.onlyOverAFile = true;
    atThreadEnd.done = 0;
    emptyClipboard();
    std::vector<std::wstring> boxes = withBoxes([&] {
        atThreadEnd.armed = true;
        commitBitmap(image.get(), editor);
        atThreadEnd.armed = false;
    });
    EXPECT_EQ(boxes, std::vector<std::wstring>{});
    ASSERT_EQ(atThreadEnd.done.load(), 1) << "the file was rewritten before the commit went on";
    EXPECT_TRUE(readBytes(path) == atThreadEnd.bytes);
    const std::string png = clipboardBytes(RegisterClipboardFormatW(L"PNG"));
    EXPECT_TRUE(png == written) << "the clipboard's PNG is the bytes that were written";
    const std::vector<ARGB> shown = dibPicture(clipboardBytes(CF_DIB));
    EXPECT_TRUE(shown == capture) << "the DIB shows the capture";
    EXPECT_TRUE(pngPicture(png) == shown) << "the clipboard's two forms show the same picture";
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].local_path, path);
    EXPECT_TRUE(readBytes(previewPath(history[0])) == written) << "the preview is the bytes that were written";
    EXPECT_TRUE(readBytes(historyThumbPath(history[0])) == readBytes(drawn)) << "the thumbnail of the capture";
    EXPECT_FALSE(IsWindow(editor));
}

// The encoder of a screen-sized capture cannot get its memory: the commit says the image could not be
// saved and leaves the editor open, the process lives on with the encoder's thread joined, and the next
// commit goes out.
TEST_F(PipelineTest, AnEncoderOutOfMemoryFailsTheCommitAndTheNextOneGoesOut) {
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardImage;
    s.format = FormatWebp; // encoded from a packed copy of the pixels, as large as the capture
    s.name_template = L"whole screen";
    image = screenSized(screenPattern);
    emptyClipboard();
    refusals = 0;
    refusedFrom = static_cast<size_t>(image->GetWidth()) * image->GetHeight() * 2;
    std::vector<std::wstring> boxes = commit();
    refusedFrom = 0;
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not save the image."});
    EXPECT_GT(refusals.load(), 0) << "a block the size of the capture was refused";
    EXPECT_EQ(namesIn(shots), std::vector<std::wstring>{}) << "no file, and no temporary file";
    EXPECT_FALSE(clipboardHas(CF_DIB)) << "the commit stopped before the clipboard";
    EXPECT_TRUE(history.empty());
    EXPECT_TRUE(IsWindow(editor));

    EXPECT_EQ(commit(), std::vector<std::wstring>{});
    EXPECT_EQ(namesIn(shots), std::vector<std::wstring>{L"whole screen.webp"});
    EXPECT_EQ(readBytes(shots + L"\\whole screen.webp").substr(8, 8), "WEBPVP8L");
    EXPECT_TRUE(clipboardHas(CF_DIB));
    EXPECT_EQ(history.size(), 1u);
    EXPECT_FALSE(IsWindow(editor));
}

TEST_F(PipelineTest, AStopMessageWritesNothingAndKeepsTheEditorOpen) {
    writeBytes(dir.file(L"a file"), "not a folder");
    Settings valid = s; // the main settings would pass: the capture's own settings must be the ones used
    valid.local = false;
    valid.upload = false;
    valid.clipboard = ClipboardImage;
    struct Case {
        Settings profile;
        std::wstring message;
    } cases[] = {
        {outputs(true, true, ClipboardLink, ProviderFtp), NeedsFtpUrl},
        {outputs(true, false, ClipboardLink, ProviderFtp, L"https://i.example.test/"), NeedsFtpUrl},
        {outputs(true, false, ClipboardLink, ProviderRotate), NeedsUpload},
        {outputs(false, false, ClipboardLink), NoOutput},
        {outputs(false, false, ClipboardNone), NoOutput},
        {outputs(true, false, ClipboardImage), NoFolder},
        {outputs(true, true, ClipboardNone), NoFolder},
    };
    cases[5].profile.folder = dir.file(L"missing");
    cases[6].profile.folder = dir.file(L"a file");
    for (Case &c : cases) {
        s = valid;
        captureOutput = c.profile;
        captureUsesProfile = true;
        captureDirect = true;
        emptyClipboard();
        EXPECT_EQ(commit(), std::vector<std::wstring>{c.message});
        EXPECT_TRUE(captureUsesProfile && captureDirect) << utf8(c.message);
        EXPECT_TRUE(IsWindow(editor)) << utf8(c.message);
        EXPECT_FALSE(clipboardHas(CF_DIB)) << utf8(c.message);
    }
    EXPECT_EQ(namesIn(shots), std::vector<std::wstring>{});
    EXPECT_EQ(namesIn(historyFolder()), std::vector<std::wstring>{});
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(activeUploads.load(), 0);
    captureUsesProfile = captureDirect = false;
}

// A file of someone else's beside the capture, under the name its save once wrote through
// ("Shot.jpg.tmp"), stays as it was: the capture is saved and recorded beside it, and a save that fails
// partway removes only what it made itself.
TEST_F(PipelineTest, AnotherFileUnderTheCapturesTemporaryNameIsLeftAlone) {
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardNone;
    s.format = FormatJpeg;
    s.name_template = L"Shot";
    const std::wstring foreign = shots + L"\\Shot.jpg.tmp";
    const std::string theirs = "another program's file, written before the capture";
    writeBytes(foreign, theirs);

    // JPEG cannot hold an image this wide: the encoder fails after its file was opened.
    auto tooWide = std::make_unique<Gdiplus::Bitmap>(65536, 2, PixelFormat32bppARGB);
    std::swap(image, tooWide);
    EXPECT_EQ(commit(), std::vector<std::wstring>{L"Could not save the image."});
    std::swap(image, tooWide);
    EXPECT_EQ(namesIn(shots), std::vector<std::wstring>{L"Shot.jpg.tmp"});
    EXPECT_TRUE(readBytes(foreign) == theirs);
    EXPECT_TRUE(history.empty());

    EXPECT_EQ(commit(), std::vector<std::wstring>{});
    EXPECT_EQ(namesIn(shots), (std::vector<std::wstring>{L"Shot.jpg", L"Shot.jpg.tmp"}));
    EXPECT_EQ(imageSize(shots + L"\\Shot.jpg"), std::make_pair(48u, 32u));
    EXPECT_TRUE(readBytes(foreign) == theirs);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].local_path, shots + L"\\Shot.jpg");
}

TEST_F(PipelineTest, AFailedSaveDeletesTheTemporaryFile) {
    TempDir temp;
    TemporaryFolder redirect(temp.path());
    s.local = false;
    s.upload = true;
    s.clipboard = ClipboardImage;
    s.name_template = L"busy";
    // JPEG cannot hold an image this wide: the encoder fails after its file was created.
    s.format = FormatJpeg;
    image = std::make_unique<Gdiplus::Bitmap>(65536, 2, PixelFormat32bppARGB);
    emptyClipboard();

    EXPECT_EQ(commit(), std::vector<std::wstring>{L"Could not save the image."});
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::wstring>{});
    EXPECT_FALSE(clipboardHas(CF_DIB)) << "the commit stopped before the clipboard";
    EXPECT_TRUE(history.empty());
    EXPECT_TRUE(IsWindow(editor));
}

// Upload-only captures under a name template without a unique part each send a temporary copy of their
// own, while the server and the history get the template's name.
TEST_F(PipelineTest, UploadOnlyCapturesEachHaveTheirOwnTemporaryCopy) {
    TempDir temp;
    TemporaryFolder redirect(temp.path());
    s.local = false;
    s.upload = true;
    s.upload_method = ProviderFtp;
    s.clipboard = ClipboardImage;
    s.host = L"127.0.0.1";
    s.port = 1; // nothing listens: each upload fails and keeps its copy
    s.plain_ftp = true;
    s.remote = L"/shots";
    s.name_template = L"{name}";
    auto second = makeBitmap(20, 10, captureGradient);
    std::vector<std::wstring> boxes = withBoxes([&] {
        commitBitmap(image.get(), nullptr);
        commitBitmap(second.get(), nullptr);
        pumpUntilUploadsEnd();
    });
    std::vector<std::wstring> copies = namesIn(temp.path());
    ASSERT_EQ(copies.size(), 2u) << "two copies, each kept by its failed upload";
    std::set<std::pair<UINT, UINT>> sizes;
    for (const std::wstring &copy : copies) {
        EXPECT_EQ(copy.rfind(L"Shot ", 0), 0u) << utf8(copy);
        sizes.insert(imageSize(temp.file(copy)));
    }
    EXPECT_EQ(sizes, (std::set<std::pair<UINT, UINT>>{{48, 32}, {20, 10}})) << "each holds its own capture";
    ASSERT_EQ(boxes.size(), 2u);
    const std::wstring keptAt = L"A temporary copy was kept at:\n";
    for (const std::wstring &box : boxes) {
        size_t at = box.find(keptAt);
        ASSERT_NE(at, std::wstring::npos) << utf8(box);
        EXPECT_TRUE(fileExists(box.substr(at + keptAt.size()))) << utf8(box);
    }
    EXPECT_NE(boxes[0].substr(boxes[0].find(L"kept at")), boxes[1].substr(boxes[1].find(L"kept at")));
    ASSERT_EQ(history.size(), 2u);
    for (const HistoryEntry &e : history) EXPECT_EQ(e.remote_path, L"/shots/Shot.png");
}

TEST_F(PipelineTest, AnUntrackedUploadIsNotStarted) {
    TempDir temp;
    TemporaryFolder redirect(temp.path());
    closeHistoryDb();
    historyReady = false;
    s.local = false;
    s.upload = true;
    s.clipboard = ClipboardImage;
    s.name_template = L"untracked";
    captureDirect = true;

    EXPECT_EQ(commit(), std::vector<std::wstring>{NotTracked});
    EXPECT_EQ(imageSize(onlyFileIn(temp.path())), std::make_pair(48u, 32u)) << "the saved file stays";
    EXPECT_TRUE(clipboardHas(CF_DIB)) << "the clipboard copy stays";
    EXPECT_EQ(activeUploads.load(), 0);
    EXPECT_TRUE(IsWindow(editor));
    EXPECT_TRUE(captureDirect);
    captureDirect = false;
}

// The box lets other work in: the user switches the theme while it is up, and the first thumbnail is
// then drawn afresh in the new theme rather than stored from the drawing made beside the file.
TEST_F(PipelineTest, AClipboardThatCannotBeOpenedDoesNotStopTheCommit) {
    s.local = true;
    s.upload = false;
    s.clipboard = ClipboardImage;
    const bool dark = !darkTheme;
    select(IdTheme, dark ? 0 : 1);
    // Queued ahead of the box's answer: the box's own message loop is the first to run.
    ASSERT_TRUE(
        PostMessageW(mainWnd, WM_COMMAND, MAKEWPARAM(IdTheme, CBN_SELCHANGE), reinterpret_cast<LPARAM>(item(IdTheme))));
    std::vector<std::wstring> boxes;
    {
        ClipboardHeld held;
        boxes = commit();
    }
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not copy the image to the clipboard."});
    EXPECT_EQ(namesIn(shots).size(), 1u);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(IsWindow(editor));
    ASSERT_EQ(darkTheme, dark) << "the theme was switched";
    std::unique_ptr<Gdiplus::Bitmap> thumb =
        historyThumbOf(image.get(), historyThumbColors(dark), historyThumbWidth(), historyThumbHeight());
    const std::wstring drawn = dir.file(L"thumb.png");
    ASSERT_TRUE(thumb && writeHistoryThumb(*thumb, drawn));
    EXPECT_TRUE(readBytes(historyThumbPath(history[0])) == readBytes(drawn)) << "drawn in the new theme";
}

TEST_F(PipelineTest, ARotatingCopyLinkUploadGoesToACloudStore) {
    s.local = true;
    s.upload = true;
    s.upload_method = ProviderRotate;
    s.clipboard = ClipboardLink;
    s.url = L"";
    EXPECT_EQ(commit(), std::vector<std::wstring>{}) << "accepted: a cloud store needs no public base URL";
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].pending);
    EXPECT_EQ(history[0].provider, ProviderCloudinary) << "an empty history rotates to the first store";
    EXPECT_EQ(activeUploads.load(), 1);
    EXPECT_FALSE(IsWindow(editor));
    // No cloud store is reachable from the tests: the upload fails, and its one box comes from the
    // main window's handling of the result.
    std::vector<std::wstring> boxes = withBoxes([] { pumpUntilUploadsEnd(); });
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(history[0].pending);
    EXPECT_FALSE(history[0].uploaded);
    EXPECT_EQ(s.upload_method, ProviderRotate) << "the settings themselves are not changed";
}

// ---- Whole captures over FTPS ---------------------------------------------------------------

namespace {

class FtpsCapture : public PipelineTest {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        PipelineTest::SetUp();
        ASSERT_TRUE(ftpServersRunning());
        ASSERT_TRUE(trustTestCa());
        s.upload = true;
        useFtpServer(s, L"FTPS");
        s.remote = L"/shots";
        s.url = L"https://img.example.test/i/";
        s.clipboard = ClipboardLink;
        tag = uniqueTag();
        s.name_template = L"e2e {name} " + tag;
        name = L"e2e Shot " + tag + L".png";
    }

    std::wstring onServer() { return ftpServerRoot(L"FTPS") + L"\\shots\\" + name; }

    std::wstring tag, name;
};

} // namespace

TEST_F(FtpsCapture, ACaptureIsSavedUploadedRecordedAndItsLinkCopied) {
    s.local = true;
    const std::wstring link = L"https://img.example.test/i/e2e%20Shot%20" + tag + L".png";
    std::vector<std::wstring> boxes = withBoxes([&] {
        commitBitmap(image.get(), nullptr);
        EXPECT_EQ(activeUploads.load(), 1);
        pumpUntilUploadsEnd();
    });
    EXPECT_EQ(boxes, std::vector<std::wstring>{});
    std::string saved = readBytes(shots + L"\\" + name);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(readBytes(onServer()), saved);

    ASSERT_EQ(history.size(), 1u);
    const std::wstring id = history[0].id;
    auto check = [&](const HistoryEntry &e, const char *where) {
        EXPECT_EQ(e.url, link) << where;
        EXPECT_EQ(e.local_path, shots + L"\\" + name) << where;
        EXPECT_EQ(e.remote_path, L"/shots/" + name) << where;
        EXPECT_EQ(e.remote_host, L"localhost") << where;
        EXPECT_EQ(e.remote_user, s.user) << where;
        EXPECT_EQ(e.remote_port, s.port) << where;
        EXPECT_FALSE(e.remote_plain) << where;
        EXPECT_TRUE(e.uploaded) << where;
        EXPECT_FALSE(e.pending) << where;
    };
    check(history[0], "in memory");
    closeHistoryDb();
    ASSERT_TRUE(reloadHistory());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, id);
    check(history[0], "in the database");

    EXPECT_EQ(clipboardText(), link);
    EXPECT_EQ(std::wstring(tray.szInfoTitle), L"Upload complete");
    EXPECT_EQ(std::wstring(tray.szInfo), L"The public link was copied to the clipboard.");
    EXPECT_EQ(tray.uFlags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(tray.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
    EXPECT_FALSE(IsWindow(editor));
}

// A template that gives the same name every time, used for the thousandth time: the capture gets a
// number of its own past 999, and neither the first capture on disk nor its copy on the server is replaced.
TEST_F(FtpsCapture, TheThousandthCaptureUnderOneNameReplacesNothing) {
    s.local = true;
    s.name_avoid = true;
    const std::wstring stem = L"e2e Shot " + tag;
    writeBytes(shots + L"\\" + name, "first capture");
    for (int i = 2; i <= 999; ++i)
        writeBytes(shots + L"\\" + stem + L" (" + std::to_wstring(i) + L").png", "capture " + std::to_string(i));
    const std::wstring serverFolder = ftpServerRoot(L"FTPS") + L"\\shots";
    CreateDirectoryW(serverFolder.c_str(), nullptr);
    writeBytes(onServer(), "first capture on the server");

    std::vector<std::wstring> boxes = withBoxes([&] {
        commitBitmap(image.get(), nullptr);
        pumpUntilUploadsEnd();
    });
    EXPECT_EQ(boxes, std::vector<std::wstring>{});
    const std::wstring thousandth = stem + L" (1000).png";
    EXPECT_TRUE(readBytes(shots + L"\\" + name) == "first capture") << "the first capture is kept";
    EXPECT_TRUE(readBytes(onServer()) == "first capture on the server") << "and so is its copy on the server";
    const std::string saved = readBytes(shots + L"\\" + thousandth);
    EXPECT_EQ(imageSize(shots + L"\\" + thousandth), std::make_pair(48u, 32u));
    EXPECT_TRUE(!saved.empty() && readBytes(serverFolder + L"\\" + thousandth) == saved) << "uploaded as it was saved";
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].local_path, shots + L"\\" + thousandth);
    EXPECT_EQ(history[0].remote_path, L"/shots/" + thousandth);
    EXPECT_TRUE(history[0].uploaded);
    DeleteFileW(onServer().c_str());
    DeleteFileW((serverFolder + L"\\" + thousandth).c_str());
}

TEST_F(FtpsCapture, AnUploadOnlyCaptureRemovesItsTemporaryCopyAfterwards) {
    TempDir temp;
    TemporaryFolder redirect(temp.path());
    s.local = false;
    std::string sent;
    std::vector<std::wstring> boxes = withBoxes([&] {
        commitBitmap(image.get(), nullptr);
        sent = readBytes(onlyFileIn(temp.path()));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].local_path, L"") << "a temporary file is never recorded";
        EXPECT_EQ(history[0].remote_path, L"/shots/" + name);
        EXPECT_TRUE(history[0].pending);
        pumpUntilUploadsEnd();
    });
    EXPECT_EQ(boxes, std::vector<std::wstring>{});
    ASSERT_FALSE(sent.empty()) << "saved to the temporary folder";
    EXPECT_EQ(readBytes(onServer()), sent);
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::wstring>{});
    EXPECT_TRUE(history[0].uploaded);
    EXPECT_FALSE(history[0].pending);
}

TEST_F(FtpsCapture, AFailedUploadKeepsTheTemporaryCopyAndNamesIt) {
    TempDir temp;
    TemporaryFolder redirect(temp.path());
    s.local = false;
    s.password = L"not-" + s.password;
    setClipboardText(L"kept");
    std::vector<std::wstring> boxes = withBoxes([&] {
        commitBitmap(image.get(), nullptr);
        pumpUntilUploadsEnd();
    });
    ASSERT_EQ(boxes.size(), 1u);
    const std::wstring prefix = L"Encrypted FTPS upload failed (no plaintext fallback): ";
    const std::wstring kept = onlyFileIn(temp.path());
    ASSERT_FALSE(kept.empty());
    const std::wstring ending = L"\n\nA temporary copy was kept at:\n" + kept;
    EXPECT_EQ(boxes[0].rfind(prefix, 0), 0u) << utf8(boxes[0]);
    ASSERT_GT(boxes[0].size(), ending.size());
    EXPECT_EQ(boxes[0].substr(boxes[0].size() - ending.size()), ending);
    EXPECT_EQ(kept.substr(0, temp.file(L"e2e Shot " + tag + L" {").size()), temp.file(L"e2e Shot " + tag + L" {"));
    EXPECT_FALSE(fileExists(onServer()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].pending);
    EXPECT_FALSE(history[0].uploaded);
    EXPECT_EQ(history[0].url, L"");
    EXPECT_EQ(clipboardText(), L"kept");
    EXPECT_EQ(activeUploads.load(), 0);
}

TEST_F(FtpsCapture, AnExplorerUploadKeepsAHistoryCopyAndUploadsTheUsersFile) {
    const std::wstring photo = dir.file(L"photo " + tag + L".jpeg");
    ASSERT_TRUE(saveImage(image.get(), photo, FormatJpeg, 90));
    const std::string bytes = readBytes(photo);
    name = L"photo " + tag + L".jpeg";
    s.local = false;
    s.clipboard = ClipboardNone; // an Explorer upload always copies its link
    EXPECT_EQ(withBoxes([&] {
                  startExternalUpload(photo);
                  pumpUntilUploadsEnd();
              }),
              std::vector<std::wstring>{});
    EXPECT_EQ(readBytes(onServer()), bytes);
    ASSERT_EQ(history.size(), 1u);
    const HistoryEntry &e = history[0];
    const std::wstring copy = join(historyFolder(), e.local_path.substr(e.local_path.find_last_of(L'\\') + 1), L'\\');
    EXPECT_EQ(e.local_path, copy);
    EXPECT_EQ(copy.size() - historyFolder().size(), 1u + 38u + 5u) << "{GUID}.jpeg: " << utf8(copy);
    EXPECT_EQ(copy.substr(copy.size() - 5), L".jpeg");
    EXPECT_EQ(readBytes(copy), bytes);
    EXPECT_EQ(e.remote_path, L"/shots/" + name);
    EXPECT_TRUE(e.uploaded);
    EXPECT_EQ(e.url, L"https://img.example.test/i/" + urlEncode(name));
    EXPECT_EQ(clipboardText(), e.url);
    EXPECT_TRUE(fileExists(photo)) << "the user's file is never temporary";

    // Without a ready history the file is uploaded all the same, without a record.
    ASSERT_TRUE(DeleteFileW(onServer().c_str()));
    closeHistoryDb();
    historyReady = false;
    EXPECT_EQ(withBoxes([&] {
                  startExternalUpload(photo);
                  pumpUntilUploadsEnd();
              }),
              std::vector<std::wstring>{});
    EXPECT_EQ(readBytes(onServer()), bytes);
    EXPECT_EQ(history.size(), 1u);

    // A record that cannot be saved: the history copy goes, and the file keeps its own name on the
    // server even though the template would rename a recorded upload.
    ASSERT_TRUE(DeleteFileW(onServer().c_str()));
    historyReady = true; // the database is gone all the same
    s.name_original = false;
    s.name_template = L"renamed {name}";
    EXPECT_EQ(withBoxes([&] {
                  startExternalUpload(photo);
                  pumpUntilUploadsEnd();
              }),
              std::vector<std::wstring>{L"Could not save screenshot history."});
    EXPECT_EQ(readBytes(onServer()), bytes);
    EXPECT_FALSE(fileExists(ftpServerRoot(L"FTPS") + L"\\shots\\renamed " + name));
    size_t copies = 0;
    for (const std::wstring &f : namesIn(historyFolder()))
        copies += f.size() > 5 && f.substr(f.size() - 5) == L".jpeg";
    EXPECT_EQ(copies, 1u) << "only the first upload's copy is kept";
    EXPECT_EQ(history.size(), 1u);
}
