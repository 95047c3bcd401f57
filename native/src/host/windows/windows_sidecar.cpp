// Child programs on Windows: CreateProcessW with its output on two pipes, one reader
// thread per pipe handing lines to the main thread, and a waiter for the exit. Each
// child runs in a Job object of its own that kills it and everything it started when
// the job is ended or the application's handle to it closes, so no child or
// grandchild (the gateway launcher's node.exe) outlives the application, also when
// the application is killed.
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "main/worker_pool.h"
#include "host/main_thread.h"
#include "host/sidecar.h"
#include "windows_text.h"

namespace zelvo::host {

namespace {

struct Child {
  std::uint64_t id;
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  ChildEvents events;
  int open_parts = 3;  // stdout, stderr, exit
  std::optional<int> code;
  bool ended = false;
  ~Child() {
    if (process) CloseHandle(process);
    if (job) CloseHandle(job);
  }
};

// Main thread only.
std::map<std::uint64_t, std::shared_ptr<Child>>& children() {
  static std::map<std::uint64_t, std::shared_ptr<Child>> all;
  return all;
}
std::uint64_t g_next_id = 1;

HANDLE new_kill_on_close_job() {
  HANDLE h = CreateJobObjectW(nullptr, nullptr);
  if (!h) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

void part_done(const std::shared_ptr<Child>& child) {
  if (--child->open_parts > 0) return;
  children().erase(child->id);
  if (child->events.on_close) child->events.on_close(child->code, std::nullopt);
}

// Splits the pipe's bytes into lines (LF or CRLF) and hands each to the main thread.
void read_lines(std::shared_ptr<Child> child, HANDLE pipe, bool is_stdout) {
  std::string pending;
  char buf[4096];
  DWORD got = 0;
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    post_to_main([child, is_stdout, line = std::move(line)] {
      auto& cb = is_stdout ? child->events.on_stdout : child->events.on_stderr;
      if (cb) cb(line);
    });
  };
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      deliver(pending.substr(start, nl - start));
    pending.erase(0, start);
  }
  DWORD e = GetLastError();
  if (!pending.empty()) deliver(std::move(pending));
  CloseHandle(pipe);
  std::string failure;
  if (e != ERROR_BROKEN_PIPE && e != ERROR_SUCCESS && e != ERROR_HANDLE_EOF)
    failure = "reading the child's output failed: " + win::error_text(e);
  post_to_main([child, failure] {
    if (!failure.empty() && child->events.on_error) child->events.on_error(failure);
    part_done(child);
  });
}

void wait_exit(std::shared_ptr<Child> child) {
  WaitForSingleObject(child->process, INFINITE);
  DWORD code = 0;
  bool have = GetExitCodeProcess(child->process, &code);
  post_to_main([child, have, code] {
    child->ended = true;
    if (have) child->code = static_cast<int>(code);
    else if (child->events.on_error) child->events.on_error("waiting for the child failed");
    part_done(child);
  });
}

// A process-thread attribute list with room for one attribute.
struct AttributeList {
  std::vector<char> buffer;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  bool init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer.resize(size);
    auto* candidate = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!size || !InitializeProcThreadAttributeList(candidate, 1, 0, &size)) return false;
    list = candidate;
    return true;
  }
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

// A program path without extension names its .exe, as the system's shell would.
std::filesystem::path program_file(const std::filesystem::path& program) {
  if (program.has_extension()) return program;
  auto p = program;
  p += ".exe";
  return p;
}

}  // namespace

Result<SpawnedChild> spawn_child(const std::filesystem::path& program, ChildEvents events) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return err("cannot create a pipe: " + win::error_text(GetLastError()));
  if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
    DWORD e = GetLastError();
    CloseHandle(out_read);
    CloseHandle(out_write);
    return err("cannot create a pipe: " + win::error_text(e));
  }
  // Only the child's ends are inherited.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  win::Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                  nullptr));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.valid() ? null_in.h : nullptr;
  si.StartupInfo.hStdOutput = out_write;
  si.StartupInfo.hStdError = err_write;

  // The child inherits its three standard handles and nothing else: not the pipes of
  // another child started at the same moment, nor a socket of a request in flight.
  std::vector<HANDLE> inherited{out_write, err_write};
  if (null_in.valid()) inherited.push_back(null_in.h);
  AttributeList attributes;
  BOOL started = attributes.init() &&
                 UpdateProcThreadAttribute(attributes.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                           inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  si.lpAttributeList = attributes.list;

  std::wstring app = program_file(program).wstring();
  std::wstring command_line = L"\"" + app + L"\"";
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so not even its first child escapes it.
  if (started)
    started = CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD start_error = GetLastError();
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    return err("cannot start " + win::narrow(app) + ": " + win::error_text(start_error));
  }
  HANDLE job = new_kill_on_close_job();
  if (!job || !AssignProcessToJobObject(job, pi.hProcess)) {
    DWORD e = GetLastError();
    if (job) CloseHandle(job);
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(out_read);
    CloseHandle(err_read);
    return err("cannot keep the child with the application: " + win::error_text(e));
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  auto child = std::make_shared<Child>();
  child->id = g_next_id++;
  child->process = pi.hProcess;
  child->job = job;
  child->events = std::move(events);
  children()[child->id] = child;
  run_on_own_thread([child, out_read] { read_lines(child, out_read, true); });
  run_on_own_thread([child, err_read] { read_lines(child, err_read, false); });
  run_on_own_thread([child] { wait_exit(child); });
  return SpawnedChild{child->id, static_cast<int>(pi.dwProcessId)};
}

Status kill_child(std::uint64_t id) {
  auto it = children().find(id);
  if (it == children().end() || it->second->ended) return ok_status();  // already ended
  TerminateJobObject(it->second->job, 1);
  return ok_status();
}

void end_all_children() {
  for (auto& [id, child] : children())
    if (!child->ended) TerminateJobObject(child->job, 1);
}

}  // namespace zelvo::host
