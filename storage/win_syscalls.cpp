// The replaceable system-call table of the Windows file layer.
#include <cstring>

#include "base/result_codes.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

template <typename F>
SystemCallPtr entry(F* f) {
  return reinterpret_cast<SystemCallPtr>(f);
}

// GetVersionExA and GetVersionExW are deprecated in the headers but are the
// calls the layer makes (and that a test may replace).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const SystemCallPtr kGetVersionExA = entry(::GetVersionExA);
const SystemCallPtr kGetVersionExW = entry(::GetVersionExW);
#pragma GCC diagnostic pop

}  // namespace

WinSystemCall gWinSystemCalls[kWinCallCount] = {
    {"AreFileApisANSI", entry(::AreFileApisANSI), nullptr},
    {"CharLowerW", nullptr, nullptr},
    {"CharUpperW", nullptr, nullptr},
    {"CloseHandle", entry(::CloseHandle), nullptr},
    {"CreateFileA", entry(::CreateFileA), nullptr},
    {"CreateFileW", entry(::CreateFileW), nullptr},
    {"CreateFileMappingA", entry(::CreateFileMappingA), nullptr},
    {"CreateFileMappingW", entry(::CreateFileMappingW), nullptr},
    {"CreateMutexW", entry(::CreateMutexW), nullptr},
    {"DeleteFileA", entry(::DeleteFileA), nullptr},
    {"DeleteFileW", entry(::DeleteFileW), nullptr},
    {"FileTimeToLocalFileTime", nullptr, nullptr},
    {"FileTimeToSystemTime", nullptr, nullptr},
    {"FlushFileBuffers", entry(::FlushFileBuffers), nullptr},
    {"FormatMessageA", entry(::FormatMessageA), nullptr},
    {"FormatMessageW", entry(::FormatMessageW), nullptr},
    {"FreeLibrary", entry(::FreeLibrary), nullptr},
    {"GetCurrentProcessId", entry(::GetCurrentProcessId), nullptr},
    {"GetDiskFreeSpaceA", entry(::GetDiskFreeSpaceA), nullptr},
    {"GetDiskFreeSpaceW", entry(::GetDiskFreeSpaceW), nullptr},
    {"GetFileAttributesA", entry(::GetFileAttributesA), nullptr},
    {"GetFileAttributesW", entry(::GetFileAttributesW), nullptr},
    {"GetFileAttributesExW", entry(::GetFileAttributesExW), nullptr},
    {"GetFileSize", entry(::GetFileSize), nullptr},
    {"GetFullPathNameA", entry(::GetFullPathNameA), nullptr},
    {"GetFullPathNameW", entry(::GetFullPathNameW), nullptr},
    {"GetLastError", entry(::GetLastError), nullptr},
    {"GetProcAddressA", entry(::GetProcAddress), nullptr},
    {"GetSystemInfo", entry(::GetSystemInfo), nullptr},
    {"GetSystemTime", entry(::GetSystemTime), nullptr},
    {"GetSystemTimeAsFileTime", entry(::GetSystemTimeAsFileTime), nullptr},
    {"GetTempPathA", entry(::GetTempPathA), nullptr},
    {"GetTempPathW", entry(::GetTempPathW), nullptr},
    {"GetTickCount", entry(::GetTickCount), nullptr},
    {"GetVersionExA", kGetVersionExA, nullptr},
    {"GetVersionExW", kGetVersionExW, nullptr},
    {"HeapAlloc", entry(::HeapAlloc), nullptr},
    {"HeapCreate", entry(::HeapCreate), nullptr},
    {"HeapDestroy", entry(::HeapDestroy), nullptr},
    {"HeapFree", entry(::HeapFree), nullptr},
    {"HeapReAlloc", entry(::HeapReAlloc), nullptr},
    {"HeapSize", entry(::HeapSize), nullptr},
    {"HeapValidate", entry(::HeapValidate), nullptr},
    {"HeapCompact", entry(::HeapCompact), nullptr},
    {"LoadLibraryA", entry(::LoadLibraryA), nullptr},
    {"LoadLibraryW", entry(::LoadLibraryW), nullptr},
    {"LocalFree", entry(::LocalFree), nullptr},
    {"LockFile", entry(::LockFile), nullptr},
    {"LockFileEx", entry(::LockFileEx), nullptr},
    {"MapViewOfFile", entry(::MapViewOfFile), nullptr},
    {"MultiByteToWideChar", entry(::MultiByteToWideChar), nullptr},
    {"QueryPerformanceCounter", entry(::QueryPerformanceCounter), nullptr},
    {"ReadFile", entry(::ReadFile), nullptr},
    {"SetEndOfFile", entry(::SetEndOfFile), nullptr},
    {"SetFilePointer", entry(::SetFilePointer), nullptr},
    {"Sleep", entry(::Sleep), nullptr},
    {"SystemTimeToFileTime", entry(::SystemTimeToFileTime), nullptr},
    {"UnlockFile", entry(::UnlockFile), nullptr},
    {"UnlockFileEx", entry(::UnlockFileEx), nullptr},
    {"UnmapViewOfFile", entry(::UnmapViewOfFile), nullptr},
    {"WideCharToMultiByte", entry(::WideCharToMultiByte), nullptr},
    {"WriteFile", entry(::WriteFile), nullptr},
    {"CreateEventExW", nullptr, nullptr},
    {"WaitForSingleObject", entry(::WaitForSingleObject), nullptr},
    {"WaitForSingleObjectEx", entry(::WaitForSingleObjectEx), nullptr},
    {"SetFilePointerEx", nullptr, nullptr},
    {"GetFileInformationByHandleEx", entry(::GetFileInformationByHandleEx), nullptr},
    {"MapViewOfFileFromApp", nullptr, nullptr},
    {"CreateFile2", nullptr, nullptr},
    {"LoadPackagedLibrary", nullptr, nullptr},
    {"GetTickCount64", nullptr, nullptr},
    {"GetNativeSystemInfo", nullptr, nullptr},
    {"OutputDebugStringA", entry(::OutputDebugStringA), nullptr},
    {"OutputDebugStringW", entry(::OutputDebugStringW), nullptr},
    {"GetProcessHeap", entry(::GetProcessHeap), nullptr},
    {"CreateFileMappingFromApp", nullptr, nullptr},
    {"InterlockedCompareExchange", nullptr, nullptr},
    {"UuidCreate", nullptr, nullptr},
    {"UuidCreateSequential", nullptr, nullptr},
    {"FlushViewOfFile", entry(::FlushViewOfFile), nullptr},
};

int winSetSystemCall(Vfs*, const char* name, SystemCallPtr pointer) {
  if (!name) {
    for (WinSystemCall& call : gWinSystemCalls) {
      if (call.saved) call.current = call.saved;
    }
    return KORVEX_OK;
  }
  for (WinSystemCall& call : gWinSystemCalls) {
    if (std::strcmp(name, call.name) != 0) continue;
    if (!call.saved) call.saved = call.current;
    call.current = pointer ? pointer : call.saved;
    return KORVEX_OK;
  }
  return KORVEX_NOTFOUND;
}

SystemCallPtr winGetSystemCall(Vfs*, const char* name) {
  if (!name) return nullptr;
  for (const WinSystemCall& call : gWinSystemCalls) {
    if (std::strcmp(name, call.name) == 0) return call.current;
  }
  return nullptr;
}

const char* winNextSystemCall(Vfs*, const char* name) {
  int i = 0;
  if (name) {
    while (i < kWinCallCount && std::strcmp(name, gWinSystemCalls[i].name) != 0) ++i;
    ++i;  // the entry after `name` (past the end when the name is unknown)
  }
  for (; i < kWinCallCount; ++i) {
    if (gWinSystemCalls[i].current) return gWinSystemCalls[i].name;
  }
  return nullptr;
}

}  // namespace korvex
