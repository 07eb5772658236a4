// The Windows calls that create kernel objects, reached through one table so that a
// test can make a chosen call fail and then check that nothing was left open. The
// agent's code calls these only through kernel().
#pragma once

#include <windows.h>
#include <rpc.h>

namespace tovask::ipc {

struct KernelApi {
  decltype(&::CreateFileMappingA) createFileMapping = &::CreateFileMappingA;
  decltype(&::MapViewOfFile) mapViewOfFile = &::MapViewOfFile;
  decltype(&::UnmapViewOfFile) unmapViewOfFile = &::UnmapViewOfFile;
  decltype(&::CreateMutexA) createMutex = &::CreateMutexA;
  decltype(&::OpenMutexA) openMutex = &::OpenMutexA;
  decltype(&::CreateEventA) createEvent = &::CreateEventA;
  decltype(&::OpenEventA) openEvent = &::OpenEventA;
  decltype(&::CloseHandle) closeHandle = &::CloseHandle;
  decltype(&::UuidCreate) uuidCreate = &::UuidCreate;
};

KernelApi& kernel();

}  // namespace tovask::ipc
