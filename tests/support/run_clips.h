// SPDX-License-Identifier: MIT
// The clips vornel run's tests read (audio, chapters and subtitles, a variable frame rate, turned,
// anamorphic, BT.709, ten bits, an odd size, PCM audio), made by ffmpeg's lavfi. They are made
// once for a whole test run, by the run_clips program as the tests' fixture, and each test
// process copies them into a folder of its own.
#ifndef VORNEL_TESTS_RUN_CLIPS_H
#define VORNEL_TESTS_RUN_CLIPS_H

#include <filesystem>
#include <string>

namespace vornel::test_support {

// Makes every clip in the folder where (which must exist); "" on success, otherwise what failed.
std::string make_run_clips(const std::filesystem::path& where);

// Makes the clips in the folder shared, replacing what is there; it appears whole or not at all.
std::string make_shared_run_clips(const std::filesystem::path& shared);

// Copies the clips from shared into where when shared holds clips made by this build; false
// (and nothing copied) otherwise.
bool copy_shared_run_clips(const std::filesystem::path& shared, const std::filesystem::path& where);

}  // namespace vornel::test_support

#endif
