// Finding DICOM files: by their first bytes, in folders searched
// recursively, a DICOMDIR's folder or a list, counting what could not be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// True when `head` (the first bytes of a file, n of them) starts like DICOM:
// "DICM" after the 128-byte preamble, or, for files without that header, a
// data element of group 0008 in either byte order with a known VR or a
// plausible implicit length.
bool dicom_signature(const unsigned char *head, std::size_t n);

// True when the folder holds a file with a DICOM signature (searched recursively).
bool folder_has_dicom(const std::string &folder);

// What a search for DICOM files met besides them: entries it could not read,
// and entries that vanished while it looked (another program at work).
struct search_tally {
    int64_t not_dicom = 0, denied = 0, vanished = 0;
    std::string first_denied, first_vanished;
    void missed(const std::string &path, int err) {
        if (err == ENOENT || err == ENOTDIR) {
            if (vanished++ == 0) first_vanished = path;
        } else if (denied++ == 0) {
            first_denied = path;
        }
    }
    // ", 2 could not be read (permission denied), such as 'x'": for the lines said.
    std::string text() const {
        std::string t;
        if (not_dicom > 0) t += ", " + std::to_string(not_dicom) + " other file(s) skipped";
        if (denied > 0)
            t += ", " + std::to_string(denied) +
                 " could not be read (permission denied), such as '" + first_denied + "'";
        if (vanished > 0)
            t += ", " + std::to_string(vanished) + " vanished while searched, such as '" +
                 first_vanished + "'";
        return t;
    }
};

// The DICOM files `inputs` name or hold, in path order, DICOMDIRs left out;
// what was passed over is counted in `tally`.  Throws scan_error for an input
// that cannot be read, is not a regular file, or, given alone, is not DICOM.
std::vector<std::string> dicom_files(const std::vector<std::string> &inputs, search_tally *tally);

// The same without refusing: what a series could be made of (the inputs
// themselves when they cannot be searched).
std::vector<std::string> dicom_files_of(const std::vector<std::string> &inputs);
