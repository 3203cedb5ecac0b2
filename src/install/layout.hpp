#pragma once
// Names inside the install directory and where that directory is by default.

#include <filesystem>
#include <span>
#include <string_view>

namespace dm {

inline constexpr std::string_view kStateFileName = "update-state.json";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kLogFileName = "updater.log";
// The window's log of the run before (replaced at each start): a failed run and its retry can both be read.
inline constexpr std::string_view kPreviousLogFileName = "updater.log.1";
inline constexpr std::string_view kStagingDirName = ".staging";
inline constexpr std::string_view kBackupDirName = ".backup";
inline constexpr std::string_view kAssetBundleName = "assets.dmpak";
// The download record of the asset bundle, which is downloaded in place: it describes a transfer
// into the installation, not a file of it. Only a transfer cut short needs it (to resume); the
// updater removes it once the bundle is the release's, and a backup never holds it.
inline constexpr std::string_view kAssetBundleMetaName = "assets.download-meta";
// The installed release's file list as the host serves it (zstd), written before manifest.json at
// each update. Not in kReservedNames: a backup keeps it, so a restored tree keeps its matching list.
inline constexpr std::string_view kFileListCopyName = "installed-files.json.zst";
inline constexpr std::string_view kAppBundleName = "Duskmere.app";
inline constexpr std::string_view kClientBinaryName = "Duskmere";
inline constexpr std::string_view kUpdaterBinaryName = "dm-updater";

// Work names of the backup: a copy being made, a finished copy waiting to become .backup, and the
// previous backup in the moment between two renames; and the marker saying the installation is
// being unpacked (so .backup must be kept).
inline constexpr std::string_view kBackupTempDirName = ".backup.tmp";
inline constexpr std::string_view kBackupNewDirName = ".backup.new";
inline constexpr std::string_view kBackupOldDirName = ".backup.old";
inline constexpr std::string_view kApplyMarkerName = ".apply-in-progress";
// Present while a restore has emptied the installation and not yet copied the backup back.
inline constexpr std::string_view kRestoreMarkerName = ".restore-in-progress";
// Present while `repair` replaces damaged files: the tree is then not a good installation to back up.
inline constexpr std::string_view kRepairMarkerName = ".repair-in-progress";
// The file lists of the releases applies began to install since the tree last held one release
// whole (update/applying_lists.hpp): what an apply cut short may have written.
inline constexpr std::string_view kApplyListsDirName = ".apply-lists";
// Held (flock) by every run that changes the installation or the state.
inline constexpr std::string_view kLockFileName = ".dm-updater.lock";
// The installation's own random identity (install/identity.hpp): made once, never backed up or
// restored, so a rollback or a package never gives the installation another one.
inline constexpr std::string_view kInstallationIdName = ".dm-installation-id";
// What the updater knows of the files of a tree (install/file_record.hpp): the installation's, and
// .backup's own, so never copied from one into the other (reserved, unlike kFileListCopyName).
inline constexpr std::string_view kFileRecordName = "installed-files.record";

// Names the updater gives its own half-written files: a delta's or a repair's file or link being
// built, and an atomic write of the local manifest copy, of the list copy or of the asset bundle's
// download record. A kill leaves them behind; every run that holds the lock removes them, and
// backups never copy them.
inline constexpr std::string_view kDeltaTempPrefix = ".dm-delta-";
// The records at the top of the installation that are written whole under a temporary name.
inline constexpr std::string_view kWholeRecordNames[] = {kStateFileName,      kManifestFileName, kFileListCopyName,
                                                         kInstallationIdName, kFileRecordName,   kAssetBundleMetaName};
bool is_updater_temporary(std::string_view name);

// Every entry the updater keeps for itself at the top of the installation. No release may ship
// one (package, delta, file list, publisher): what a host serves never replaces the updater's
// records, so a shipped manifest copy cannot name another release nor a shipped state file
// another step. The first ones (kReservedNames) are also never copied into a backup and never
// touched by a restore; the manifest and list copies and the logs belong with the tree a backup
// holds; the bundle's download record is left out of a backup (at the top only) and removed by a
// restore like the rest of the tree. The asset bundle is not among them: a release in the bundled
// mode ships it in its package.
inline constexpr std::string_view kUpdaterEntryNames[] = {
    kStagingDirName,   kBackupDirName,       kStateFileName,      kBackupTempDirName, kBackupNewDirName,
    kBackupOldDirName, kApplyMarkerName,     kRestoreMarkerName,  kRepairMarkerName,  kApplyListsDirName,
    kLockFileName,     kInstallationIdName,  kFileRecordName,     kManifestFileName,  kFileListCopyName,
    kLogFileName,      kPreviousLogFileName, kAssetBundleMetaName};
inline constexpr std::span<const std::string_view> kReservedNames = std::span(kUpdaterEntryNames).first<13>();
static_assert(kReservedNames.back() == kFileRecordName);

// Whether `name` is one of kReservedNames as the file systems of macOS compare names
// (fold_file_name): ".Backup", ".back\u200Cup" and ".\u017Ftaging" there are the same entries as
// ".backup" and ".staging". Temporary files of the state file ("update-state.json.tmp...") and of
// the identity and of the file record count as well.
bool is_reserved_name(std::string_view name);

// Whether `name`, at the top of the installation, is one of kUpdaterEntryNames or a temporary file
// of one (is_reserved_name's, is_updater_temporary's), compared as is_reserved_name compares.
bool is_updater_entry_name(std::string_view name);

// $HOME (or "/tmp" when unset or not valid UTF-8) / Library / Application Support / Duskmere / channel.
// The channel is used exactly as given. Nothing is created.
std::filesystem::path default_install_dir(std::string_view channel);

// The user's home directory: $HOME, or "/tmp" when it is unset or not valid UTF-8.
std::filesystem::path home_dir();

}  // namespace dm
