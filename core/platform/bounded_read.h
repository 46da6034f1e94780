#pragma once
// Reading a small file that someone else may have put in place (a report
// dropped by another machine, a contact card) or that the user keeps (a
// configuration or status file): links are not followed unless the caller
// allows it, pipes and devices are refused rather than blocking on them, and no
// more than a given number of bytes is ever held in memory.
//
// The outcome says what went wrong instead of throwing, so each caller words
// its own sentence.
#include <cstddef>
#include <string>

namespace kx::fs {

struct BoundedRead {
    enum class Failure {
        none,
        isLink,     // the final component is a symbolic link (error is ELOOP)
        cannotOpen, // open failed for another reason; see error
        notRegular, // a folder, pipe, device or socket
        tooLarge,   // more than maxBytes, by its size or by what was read
        cannotRead, // read failed; see error
    };
    Failure failure = Failure::none;
    int error = 0;     // errno for isLink, cannotOpen and cannotRead
    unsigned mode = 0; // the type and permission bits of what was opened (st_mode)
    std::string bytes; // the whole file when failure is none
};

// refuse: a link in the final component fails with isLink. follow: a link is
// followed, and what it leads to must itself be a regular file.
enum class Links { refuse, follow };

BoundedRead readRegularFileAtMost(const std::string& path, std::size_t maxBytes, Links links = Links::refuse);

} // namespace kx::fs
