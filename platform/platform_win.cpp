// Windows backend of the platform layer. Not built yet: the registry is run
// and tested on POSIX systems; a Windows port implements platform.h here over
// the Win32 file API (GetFileAttributesExA, FindFirstFileA, CreateDirectoryA,
// MoveFileExA with and without MOVEFILE_REPLACE_EXISTING, BCryptGenRandom,
// FlushFileBuffers for plat_fsync_file, LockFileEx and UnlockFileEx for
// plat_lock, GetFileInformationByHandle for plat_same_file and
// plat_file_identity, SetFileTime for plat_touch, ReadFile with an
// OVERLAPPED offset for plat_pread,
// GetDiskFreeSpaceExA for plat_fs_space).
// plat_copy_range may fail with ENOSYS there: the store then writes the
// bytes it has read from memory instead.
#ifdef _WIN32
#error "the Windows backend of platform.h is not written yet"
#endif
