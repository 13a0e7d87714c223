// SPDX-License-Identifier: Apache-2.0
// The system's own texts for the failures that tests provoke, as the program prints them after
// "<operation> <path>: ": the lower-case errno texts on POSIX, Windows' messages on Windows.
#pragma once

#include <string>

namespace support::reason {

std::string fileNotFound();     // a missing file in an existing folder
std::string pathNotFound();     // a folder on the way is missing
std::string notADirectory();    // a file on the way, where a folder should be
std::string readDirectory();    // reading a folder as if it were a file
std::string accessDenied();     // opening a file without read access
std::string noStandardInput();  // reading a standard input that is not open
std::string noStandardOutput(); // writing a standard output that is not open
std::string brokenPipe();       // writing a pipe whose reader has gone

#ifdef _WIN32
// The text for the failure of opening path for reading, asked of the system itself: for paths
// whose verdict differs between Windows and wine (a blank before the drive, a quote in a name),
// where the test is about the rest of the message.
std::string openFailure(const std::string& path);

// Windows' English text for an error code, without the line break.
std::string windowsText(unsigned long code);
#endif

}  // namespace support::reason
