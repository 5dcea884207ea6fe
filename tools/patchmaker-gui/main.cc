// patchmaker-gui: makes a patch in a window, for those who never open a
// console, and checks a file against a patch. The window is a dialog (Tab,
// mnemonics, Enter and Esc come with it, and the system scales it to each
// monitor's DPI); the builder, the zip and the check run in this process on
// a worker thread and report back through posted messages. What it decides
// and says is in form.cc; the fields, folders and zip box of the last patch
// are kept per user in the registry (HKCU\Software\patcher\patchmaker-gui).
//
//   patchmaker-gui.exe [OLD NEW [PATCH]]    fills the fields
// windows.h first: the headers below need its definitions.
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/build.h"
#include "builder/check.h"
#include "builder/ziparchive.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "tools/patchmaker-gui/form.h"
#include "tools/patchmaker-gui/resource.h"

namespace {

// Posted by the worker: a phase's progress (wParam the phase, kZipStep for
// the zip or kCheckStep for a check, lParam its thousandths or -1), and the
// end of the build or check.
constexpr UINT kProgressMessage = WM_APP + 1;
constexpr UINT kFinishedMessage = WM_APP + 2;
constexpr WPARAM kZipStep = kBuildPhaseCount;
constexpr WPARAM kCheckStep = kBuildPhaseCount + 1;

// Where the window keeps what it remembers, per user.
constexpr wchar_t kSettingsKey[] = L"Software\\patcher\\patchmaker-gui";

std::wstring wide(const std::string& text) {
  std::u16string units = platform::utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(const wchar_t* text, size_t length) {
  std::u16string units(text, text + length);
  return platform::utf16ToUtf8(units.data(), units.size());
}

// The values under kSettingsKey, as strings.
class RegistryStore : public SettingsStore {
 public:
  bool read(const std::string& name, std::string* value) override {
    std::wstring wideName = wide(name);
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, wideName.c_str(),
                     RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS) {
      return false;
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, wideName.c_str(),
                     RRF_RT_REG_SZ, nullptr, &text[0],
                     &bytes) != ERROR_SUCCESS) {
      return false;
    }
    *value = narrow(text.c_str(), wcslen(text.c_str()));
    return true;
  }
  bool write(const std::string& name, const std::string& value) override {
    std::wstring text = wide(value);
    return RegSetKeyValueW(
               HKEY_CURRENT_USER, kSettingsKey, wide(name).c_str(), REG_SZ,
               text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }
};

// A build or a check in flight, one at a time. The worker thread owns
// everything but cancel until it posts kFinishedMessage; then the window
// reads the outcome.
enum class JobKind { Build, Check };
struct Job {
  JobKind kind = JobKind::Build;
  BuildRequest request;
  CreateOptions options;
  bool patchChosen = false;
  CheckRequest check;
  std::atomic<bool> cancel{false};
  HWND window = nullptr;
  int lastPhase = -1;    // what was posted last, so that a report that
  int lastPercent = -2;  // changes nothing posts nothing
  bool ok = false;
  BuildReport report;
  ZipOutcome zip;
  CheckReport checkReport;
  Status status;
  std::thread thread;
};

// The one window of the process.
struct WindowState {
  std::unique_ptr<Job> job;
  bool patchChosen = false;  // the user gave the patch's path: keep it
  bool settingText = false;  // the program, not the user, changes a field
  bool closing = false;      // closed while busy: end with the job
  HICON icons[2] = {};       // big, small
  RegistryStore store;
  Remembered remembered;
  // The patch the status describes, for Open folder and Details; empty
  // when the status says something else.
  std::string shownPatch;
  std::string shownDetails;
};
WindowState state;

struct Field {
  int label;
  int edit;
  int browse;
  DropTarget target;
};
const Field kFields[] = {
    {IDC_ORIGINAL_LABEL, IDC_ORIGINAL, IDC_ORIGINAL_BROWSE,
     DropTarget::Original},
    {IDC_PATCHED_LABEL, IDC_PATCHED, IDC_PATCHED_BROWSE, DropTarget::Patched},
    {IDC_PATCH_LABEL, IDC_PATCH, IDC_PATCH_BROWSE, DropTarget::Patch},
    {IDC_CHECK_PATCH_LABEL, IDC_CHECK_PATCH, IDC_CHECK_PATCH_BROWSE,
     DropTarget::CheckPatch},
    {IDC_CHECK_FILE_LABEL, IDC_CHECK_FILE, IDC_CHECK_FILE_BROWSE,
     DropTarget::CheckFile},
};

std::string itemText(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  int length = GetWindowTextLengthW(item);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int n = GetWindowTextW(item, &text[0], length + 1);
  return narrow(text.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

CreateFields readFields(HWND dialog) {
  return {itemText(dialog, IDC_ORIGINAL), itemText(dialog, IDC_PATCHED),
          itemText(dialog, IDC_PATCH)};
}

CheckFields readCheckFields(HWND dialog) {
  return {itemText(dialog, IDC_CHECK_PATCH), itemText(dialog, IDC_CHECK_FILE)};
}

// A field set by the program. A patch path set this way is one the user
// chose (on the command line, by Browse or by a drop) unless it is the
// default.
void setField(HWND dialog, int id, const std::string& text,
              bool isDefault = false) {
  state.settingText = isDefault;
  SetDlgItemTextW(dialog, id, wide(text).c_str());
  state.settingText = false;
  if (id == IDC_PATCH && !isDefault) state.patchChosen = !text.empty();
}

// The text of a multi-line box: the status, or the check's result.
void showText(HWND dialog, int id, const std::string& text) {
  // An edit control breaks lines at CR LF.
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
    shown.pop_back();
  }
  // The prompt is set again at every key typed into a field: unchanged, it
  // is not drawn again.
  if (itemText(dialog, id) == shown) return;
  SetDlgItemTextW(dialog, id, wide(shown).c_str());
}

void setProgress(HWND dialog, int permille) {
  SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETPOS,
                      static_cast<WPARAM>(permille), 0);
}

// Open folder and Details belong to a patch just written.
void showResultButtons(HWND dialog, bool shown) {
  EnableWindow(GetDlgItem(dialog, IDC_OPEN_FOLDER), shown);
  EnableWindow(GetDlgItem(dialog, IDC_DETAILS), shown);
  if (!shown) {
    state.shownPatch.clear();
    state.shownDetails.clear();
  }
}

// The status while a build runs: the bar shows how far it got.
void showStatus(HWND dialog, const std::string& text) {
  showText(dialog, IDC_STATUS, text);
}

// Anything but a build in flight or its result: the bar is empty, so that
// nothing else reads as success.
void showMessage(HWND dialog, const std::string& text) {
  setProgress(dialog, 0);
  showResultButtons(dialog, false);
  showText(dialog, IDC_STATUS, text);
}

CreateOptions readOptions(HWND dialog) {
  CreateOptions options;
  options.guard = IsDlgButtonChecked(dialog, IDC_GUARD) == BST_CHECKED;
  options.zip = IsDlgButtonChecked(dialog, IDC_ZIP) == BST_CHECKED;
  return options;
}

// What to do next, once the fields or the boxes changed.
void showPrompt(HWND dialog) {
  if (state.job) return;
  showMessage(dialog, promptText(readFields(dialog), readOptions(dialog)));
}

// Kept at once, so that a window that ends otherwise than by its close box
// keeps it too.
void remember() { saveRemembered(&state.store, state.remembered); }

// Once both files are chosen, the patch goes beside the patched file,
// unless the user chose its place.
void updateDefaultPatch(HWND dialog) {
  if (state.patchChosen) return;
  CreateFields fields = readFields(dialog);
  if (fields.original.empty() || fields.patched.empty()) return;
  std::string patch = defaultPatchPath(fields.patched);
  if (patch != fields.patch) setField(dialog, IDC_PATCH, patch, true);
}

void focusItem(HWND dialog, int id) {
  SendMessageW(dialog, WM_NEXTDLGCTL,
               reinterpret_cast<WPARAM>(GetDlgItem(dialog, id)), TRUE);
}

// While a job runs, the fields are read-only and only Cancel works. The
// focus moves before the button it was on goes: to Cancel during a build,
// to the file to check during a check (Esc cancels there), and back to the
// job's own button at its end.
void setBusy(HWND dialog, JobKind kind, bool busy) {
  for (const Field& f : kFields) {
    SendDlgItemMessageW(dialog, f.edit, EM_SETREADONLY, busy, 0);
    EnableWindow(GetDlgItem(dialog, f.browse), !busy);
  }
  bool build = kind == JobKind::Build;
  for (int box : {IDC_GUARD, IDC_ZIP})
    EnableWindow(GetDlgItem(dialog, box), !busy);
  HWND create = GetDlgItem(dialog, IDOK);
  HWND check = GetDlgItem(dialog, IDC_CHECK_RUN);
  HWND cancel = GetDlgItem(dialog, IDCANCEL);
  if (busy) EnableWindow(cancel, TRUE);
  if (!busy) {
    EnableWindow(create, TRUE);
    EnableWindow(check, TRUE);
  }
  focusItem(dialog, busy ? (build ? IDCANCEL : IDC_CHECK_FILE)
                         : (build ? IDOK : IDC_CHECK_RUN));
  if (busy) {
    EnableWindow(create, FALSE);
    EnableWindow(check, FALSE);
  } else {
    EnableWindow(cancel, FALSE);
  }
}

// --- the build ---------------------------------------------------------------

// On the worker thread.
void onProgress(BuildPhase phase, uint64_t done, uint64_t total,
                void* context) {
  Job* b = static_cast<Job*>(context);
  int permille = phasePermille(done, total);
  int percent = permille < 0 ? -1 : permille / 10;
  int index = static_cast<int>(phase);
  if (index == b->lastPhase && percent == b->lastPercent) return;
  b->lastPhase = index;
  b->lastPercent = percent;
  PostMessageW(b->window, kProgressMessage, static_cast<WPARAM>(index),
               static_cast<LPARAM>(permille));
}

// On the worker thread, while the zip is written.
void onZipProgress(uint64_t done, uint64_t total, void* context) {
  Job* b = static_cast<Job*>(context);
  int permille = phasePermille(done, total);
  int percent = permille < 0 ? -1 : permille / 10;
  if (b->lastPhase == static_cast<int>(kZipStep) && percent == b->lastPercent) {
    return;
  }
  b->lastPhase = static_cast<int>(kZipStep);
  b->lastPercent = percent;
  PostMessageW(b->window, kProgressMessage, kZipStep,
               static_cast<LPARAM>(permille));
}

// The zip beside a patch just written; the patch stays whatever becomes of
// the zip.
void zipPatch(Job* b) {
  ZipRequest zip;
  zip.filePath = b->request.outputPath;
  zip.zipPath = zipPathFor(b->request);
  zip.progress = onZipProgress;
  zip.progressContext = b;
  zip.cancel = &b->cancel;
  b->zip.wanted = true;
  b->zip.path = zip.zipPath;
  PostMessageW(b->window, kProgressMessage, kZipStep, -1);
  ZipReport report;
  b->zip.written = writeZipArchive(zip, &report, &b->zip.error);
  b->zip.size = report.zipSize;
}

void runJob(Job* b) {
  if (b->kind == JobKind::Build) {
    b->status = buildPatch(b->request, &b->report);
    if (b->status.ok() && b->options.zip) zipPatch(b);
  } else {
    b->status = checkPatch(b->check, &b->checkReport);
  }
  b->ok = b->status.ok();
  PostMessageW(b->window, kFinishedMessage, 0, 0);
}

// On the worker thread, while a check reads and hashes.
void onCheckProgress(uint64_t done, uint64_t total, void* context) {
  Job* b = static_cast<Job*>(context);
  int permille = phasePermille(done, total);
  int percent = permille < 0 ? -1 : permille / 10;
  if (b->lastPhase == static_cast<int>(kCheckStep) &&
      percent == b->lastPercent) {
    return;
  }
  b->lastPhase = static_cast<int>(kCheckStep);
  b->lastPercent = percent;
  PostMessageW(b->window, kProgressMessage, kCheckStep,
               static_cast<LPARAM>(permille));
}

// Starts the job on the worker thread; the box with id shows why not.
void startJob(HWND dialog, std::unique_ptr<Job> b, int id) {
  b->window = dialog;
  try {
    b->thread = std::thread(runJob, b.get());
  } catch (const std::system_error&) {
    showText(dialog, id, "Cannot start: the system has no thread to spare.");
    return;
  }
  JobKind kind = b->kind;
  state.job = std::move(b);
  setBusy(dialog, kind, true);
}

void startBuild(HWND dialog) {
  if (state.job) return;
  std::string message;
  std::string stub = defaultStub(&message);
  auto b = std::make_unique<Job>();
  b->options = readOptions(dialog);
  b->patchChosen = state.patchChosen;
  if (stub.empty() || !prepareRequest(readFields(dialog), b->options, stub,
                                      &b->request, &message)) {
    showMessage(dialog, message);
    return;
  }
  // Asked here, where files would be replaced, and not when Browse picks
  // the name.
  std::string question = replaceQuestion(b->request, b->options);
  if (!question.empty() &&
      MessageBoxW(dialog, wide(question).c_str(), L"patchmaker",
                  MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
    showMessage(dialog, notReplacedText());
    focusItem(dialog, IDC_PATCH);
    return;
  }
  showResultButtons(dialog, false);
  b->request.progress = onProgress;
  b->request.progressContext = b.get();
  b->request.cancel = &b->cancel;
  setProgress(dialog, 0);
  showStatus(dialog, "Starting\xE2\x80\xA6");
  startJob(dialog, std::move(b), IDC_STATUS);
}

void startCheck(HWND dialog) {
  if (state.job) return;
  std::string message;
  auto b = std::make_unique<Job>();
  b->kind = JobKind::Check;
  if (!prepareCheck(readCheckFields(dialog), &b->check, &message)) {
    showText(dialog, IDC_CHECK_RESULT, message);
    return;
  }
  b->check.progress = onCheckProgress;
  b->check.progressContext = b.get();
  b->check.cancel = &b->cancel;
  showText(dialog, IDC_CHECK_RESULT, "Checking\xE2\x80\xA6");
  startJob(dialog, std::move(b), IDC_CHECK_RESULT);
}

void cancelJob(HWND dialog) {
  if (!state.job) return;
  state.job->cancel.store(true);
  if (state.job->kind == JobKind::Check) {
    showText(dialog, IDC_CHECK_RESULT, "Cancelling\xE2\x80\xA6");
  } else {
    showStatus(dialog, "Cancelling\xE2\x80\xA6");
  }
}

void finishJob(HWND dialog) {
  if (!state.job) return;
  std::unique_ptr<Job> b = std::move(state.job);
  b->thread.join();
  if (state.closing) {
    DestroyWindow(dialog);
    return;
  }
  setBusy(dialog, b->kind, false);
  if (b->kind == JobKind::Check) {
    showText(dialog, IDC_CHECK_RESULT,
             b->ok ? describeCheck(b->check, b->checkReport)
             : b->status.kind == StatusKind::Cancelled
                 ? "Cancelled: nothing was checked."
                 : asSentence(b->status.message));
    if (b->ok) {
      rememberCheck(b->check, &state.remembered);
      remember();
    }
  } else if (b->ok) {
    setProgress(dialog, 1000);
    showStatus(dialog, describeBuild(b->request, b->report, b->zip));
    state.shownPatch = b->request.outputPath;
    state.shownDetails = buildDetails(b->request, b->report, b->zip);
    showResultButtons(dialog, true);
    rememberBuild(b->request, b->patchChosen, b->options, &state.remembered);
    remember();
    // The patch just written is the one to check next.
    if (itemText(dialog, IDC_CHECK_PATCH).empty()) {
      setField(dialog, IDC_CHECK_PATCH, b->request.outputPath);
    }
  } else {
    showMessage(dialog, failureText(b->status));
  }
}

// The folder of the patch just written, with the patch selected.
void openFolder(HWND dialog) {
  if (state.shownPatch.empty()) return;
  std::wstring args = L"/select,\"" + wide(state.shownPatch) + L"\"";
  ShellExecuteW(dialog, nullptr, L"explorer.exe", args.c_str(), nullptr,
                SW_SHOWNORMAL);
}

void showDetails(HWND dialog) {
  if (state.shownDetails.empty()) return;
  std::string shown;
  for (char c : state.shownDetails) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  // The patch's name starts the text: a caption's font may lack its
  // letters.
  MessageBoxW(dialog, wide(shown).c_str(), L"Details of the patch",
              MB_OK | MB_ICONINFORMATION);
}

// --- files chosen ------------------------------------------------------------

void fill(HWND dialog, const CreateFields& fields,
          const CheckFields& check = {}) {
  if (!fields.original.empty()) setField(dialog, IDC_ORIGINAL, fields.original);
  if (!fields.patched.empty()) setField(dialog, IDC_PATCHED, fields.patched);
  if (!fields.patch.empty()) setField(dialog, IDC_PATCH, fields.patch);
  if (!check.patch.empty()) setField(dialog, IDC_CHECK_PATCH, check.patch);
  if (!check.file.empty()) setField(dialog, IDC_CHECK_FILE, check.file);
}

void dropFiles(HWND dialog, HDROP drop, DropTarget target) {
  std::vector<std::string> files;
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    UINT length = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring name(length + 1, L'\0');
    UINT n = DragQueryFileW(drop, i, &name[0], length + 1);
    files.push_back(narrow(name.data(), n));
  }
  DragFinish(drop);
  if (state.job) return;
  DropResult result = planDrop(files, target, readFields(dialog));
  fill(dialog, result.fill, result.check);
  if (!result.message.empty()) {
    bool check = target == DropTarget::CheckPatch ||
                 target == DropTarget::CheckFile ||
                 target == DropTarget::CheckGroup;
    if (check) {
      showText(dialog, IDC_CHECK_RESULT, result.message);
    } else {
      showMessage(dialog, result.message);
    }
  }
}

// A drop on the window itself: on a field's row (label, box or button) it
// is for that field; elsewhere in the check's group, for the check.
DropTarget targetAt(HWND dialog, POINT point) {
  for (const Field& f : kFields) {
    RECT row = {};
    for (int id : {f.label, f.edit, f.browse}) {
      RECT r;
      HWND item = GetDlgItem(dialog, id);
      GetWindowRect(item, &r);
      MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
      UnionRect(&row, &row, &r);
    }
    if (PtInRect(&row, point)) return f.target;
  }
  RECT group;
  GetWindowRect(GetDlgItem(dialog, IDC_CHECK_GROUP), &group);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&group), 2);
  if (PtInRect(&group, point)) return DropTarget::CheckGroup;
  return DropTarget::Window;
}

// The edit boxes take drops themselves, being where a file is dropped most.
LRESULT CALLBACK editProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam,
                          UINT_PTR, DWORD_PTR target) {
  if (message == WM_DROPFILES) {
    dropFiles(GetParent(edit), reinterpret_cast<HDROP>(wParam),
              static_cast<DropTarget>(target));
    return 0;
  }
  return DefSubclassProc(edit, message, wParam, lParam);
}

void browse(HWND dialog, const Field& field) {
  std::string current = itemText(dialog, field.edit);
  std::wstring start =
      wide(browseFolder(field.target, readFields(dialog),
                        readCheckFields(dialog), state.remembered));
  std::vector<wchar_t> name(32768, L'\0');
  // The field's own file, without its folder, which is where Browse starts.
  std::string shownName = current;
  size_t sep = shownName.find_last_of("/\\");
  if (sep != std::string::npos) shownName = shownName.substr(sep + 1);
  std::wstring shown = wide(shownName);
  if (shown.size() < name.size()) {
    std::copy(shown.begin(), shown.end(), name.begin());
  }
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = dialog;
  ofn.lpstrFile = name.data();
  ofn.nMaxFile = static_cast<DWORD>(name.size());
  ofn.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  BOOL chosen;
  if (field.target == DropTarget::Patch) {
    // Create asks before it replaces a file, when it would.
    ofn.lpstrTitle = L"Save the patch as";
    ofn.lpstrFilter = L"Programs (*.exe)\0*.exe\0All files (*.*)\0*.*\0";
    ofn.lpstrDefExt = L"exe";
    ofn.Flags |= OFN_PATHMUSTEXIST;
    chosen = GetSaveFileNameW(&ofn);
  } else if (field.target == DropTarget::CheckPatch) {
    ofn.lpstrTitle = L"Choose the patch to check";
    ofn.lpstrFilter = L"Programs (*.exe)\0*.exe\0All files (*.*)\0*.*\0";
    ofn.Flags |= OFN_FILEMUSTEXIST;
    chosen = GetOpenFileNameW(&ofn);
  } else {
    ofn.lpstrTitle =
        field.target == DropTarget::Original  ? L"Choose the original file"
        : field.target == DropTarget::Patched ? L"Choose the patched file"
                                              : L"Choose the file to check";
    ofn.lpstrFilter = L"All files (*.*)\0*.*\0";
    ofn.Flags |= OFN_FILEMUSTEXIST;
    chosen = GetOpenFileNameW(&ofn);
  }
  if (!chosen) return;
  std::string path = narrow(name.data(), wcslen(name.data()));
  setField(dialog, field.edit, path);
  rememberChosen(field.target, path, &state.remembered);
  remember();
}

// --- the window --------------------------------------------------------------

UINT windowDpi(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  // Windows 10 onwards; before that the system DPI is the only one.
  static const auto getDpi =
      reinterpret_cast<GetDpiForWindowFunction>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi != nullptr) return getDpi(window);
  HDC dc = GetDC(window);
  UINT dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY));
  ReleaseDC(window, dc);
  return dpi;
}

void setIcons(HWND dialog, UINT dpi) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  const int sizes[2] = {MulDiv(32, static_cast<int>(dpi), 96),
                        MulDiv(16, static_cast<int>(dpi), 96)};
  for (int i = 0; i < 2; ++i) {
    HICON icon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(IDI_PATCHMAKER), IMAGE_ICON,
                   sizes[i], sizes[i], LR_DEFAULTCOLOR));
    if (icon != nullptr) {
      SendMessageW(dialog, WM_SETICON, i == 0 ? ICON_BIG : ICON_SMALL,
                   reinterpret_cast<LPARAM>(icon));
      if (state.icons[i] != nullptr) DestroyIcon(state.icons[i]);
      state.icons[i] = icon;
    }
  }
}

// patchmaker-gui.exe [OLD NEW [PATCH]]; true when the files were given.
// Without them, the fields of the last patch and check come back.
bool fillFromCommandLine(HWND dialog) {
  std::vector<std::string> args = platform::processArguments(0, nullptr);
  if (args.size() > 4) {
    showMessage(dialog,
                "Give the program no file, or the original and the patched "
                "file and, if you like, the patch to write.");
    return false;
  }
  if (args.size() == 1) {
    const Remembered& r = state.remembered;
    fill(dialog, r.fields, r.check);
    state.patchChosen = r.patchChosen && !r.fields.patch.empty();
    return false;
  }
  CreateFields given;
  std::string* slots[] = {&given.original, &given.patched, &given.patch};
  for (size_t i = 1; i < args.size(); ++i) {
    *slots[i - 1] = platform::fullPath(args[i]);
  }
  fill(dialog, given);
  return args.size() >= 3;
}

void initialize(HWND dialog) {
  setIcons(dialog, windowDpi(dialog));
  SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETRANGE32, 0, 1000);
  state.remembered = loadRemembered(&state.store);
  // Every start refuses other files until told otherwise.
  CheckDlgButton(dialog, IDC_GUARD, BST_CHECKED);
  CheckDlgButton(dialog, IDC_ZIP,
                 state.remembered.zip ? BST_CHECKED : BST_UNCHECKED);
  showResultButtons(dialog, false);
  DragAcceptFiles(dialog, TRUE);
  for (const Field& f : kFields) {
    SetWindowSubclass(GetDlgItem(dialog, f.edit), editProc, 0,
                      static_cast<DWORD_PTR>(f.target));
  }
  // With both files given, Create has the focus: Enter or Space starts.
  showPrompt(dialog);
  bool given = fillFromCommandLine(dialog);
  CreateFields fields = readFields(dialog);
  bool filled = !fields.original.empty() && !fields.patched.empty();
  focusItem(dialog, given || filled ? IDOK : IDC_ORIGINAL);
}

// Enter runs the button of the group whose field has the focus.
void setDefaultButton(HWND dialog, int id) {
  if (LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)) != id) {
    SendMessageW(dialog, DM_SETDEFID, static_cast<WPARAM>(id), 0);
  }
}

void onCommand(HWND dialog, int id, int code) {
  if (code == EN_SETFOCUS) {
    bool check = id == IDC_CHECK_PATCH || id == IDC_CHECK_FILE;
    setDefaultButton(dialog, check ? IDC_CHECK_RUN : IDOK);
  }
  switch (id) {
    case IDOK:
      startBuild(dialog);
      return;
    case IDC_CHECK_RUN:
      if (code == BN_CLICKED) startCheck(dialog);
      return;
    case IDCANCEL:
      // Esc as well: it stops a build or a check and does nothing else.
      cancelJob(dialog);
      return;
    case IDC_ORIGINAL:
    case IDC_PATCHED:
      if (code == EN_CHANGE) {
        updateDefaultPatch(dialog);
        showPrompt(dialog);
      }
      return;
    case IDC_PATCH:
      if (code == EN_CHANGE) {
        if (!state.settingText) {
          state.patchChosen = !itemText(dialog, IDC_PATCH).empty();
        }
        showPrompt(dialog);
      }
      return;
    case IDC_CHECK_PATCH:
    case IDC_CHECK_FILE:
      // What was said of the files before no longer holds.
      if (code == EN_CHANGE && !state.job)
        showText(dialog, IDC_CHECK_RESULT, "");
      return;
    case IDC_GUARD:
    case IDC_ZIP:
      if (code == BN_CLICKED) showPrompt(dialog);
      return;
    case IDC_OPEN_FOLDER:
      if (code == BN_CLICKED) openFolder(dialog);
      return;
    case IDC_DETAILS:
      if (code == BN_CLICKED) showDetails(dialog);
      return;
  }
  for (const Field& f : kFields) {
    if (id == f.browse && code == BN_CLICKED) browse(dialog, f);
  }
}

INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam,
                            LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      initialize(dialog);
      return FALSE;  // the focus is set
    case WM_COMMAND:
      onCommand(dialog, LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_DROPFILES: {
      HDROP drop = reinterpret_cast<HDROP>(wParam);
      POINT point = {};
      DragQueryPoint(drop, &point);
      dropFiles(dialog, drop, targetAt(dialog, point));
      return TRUE;
    }
    case kProgressMessage: {
      int permille = static_cast<int>(lParam);
      if (state.job && !state.job->cancel.load()) {
        if (wParam == kCheckStep) {
          // In the check's own group: the bar is the build's.
          showText(dialog, IDC_CHECK_RESULT, checkingText(permille));
        } else if (wParam == kZipStep) {
          setProgress(dialog, zipPermille(permille));
          showStatus(dialog, zipText(permille));
        } else {
          BuildPhase phase = static_cast<BuildPhase>(wParam);
          setProgress(dialog,
                      buildPermille(phase, permille, state.job->options.zip));
          showStatus(dialog, phaseText(phase, permille));
        }
      }
      return TRUE;
    }
    case kFinishedMessage:
      finishJob(dialog);
      return TRUE;
    case WM_DPICHANGED:
      setIcons(dialog, HIWORD(wParam));
      return FALSE;  // the dialog manager scales the rest
    case WM_CLOSE:
      if (state.job) {
        // Nothing may be left behind: the window goes, the process ends
        // once the build or the check has stopped and cleaned up.
        state.closing = true;
        cancelJob(dialog);
        ShowWindow(dialog, SW_HIDE);
      } else {
        DestroyWindow(dialog);
      }
      return TRUE;
    case WM_DESTROY:
      for (HICON& icon : state.icons) {
        if (icon != nullptr) DestroyIcon(icon);
        icon = nullptr;
      }
      PostQuitMessage(0);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  INITCOMMONCONTROLSEX controls = {sizeof controls,
                                   ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MAIN),
                                   nullptr, dialogProc, 0);
  if (dialog == nullptr) return 1;
  ShowWindow(dialog, show);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageW(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return 0;
}
