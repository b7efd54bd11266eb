/*
 * Turns DICOM inputs into one scan_image: it finds the files, reads their headers, groups them
 * into stacks, picks the first candidate stack that passes its check, and only then decodes
 * samples. The steps after that fill the same image in turn with samples, rescale, geometry, units
 * and description. Refusals travel as exceptions inside, and the exported function at the end
 * turns them into a result code and a text.
 */
#include "scan/scan_dicom.h"

#include <new>
#include <string>
#include <vector>

#include "scan/dicom_decode.h"
#include "scan/dicom_headers.h"
#include "scan/dicom_series.h"
#include "util/phase_times.h"

namespace {

using namespace dicom;

// Needs at least one input, as the name used in messages is taken from the first.
scan_image read_series(const std::vector<std::string> &inputs, const dicom_options &options) {
    auto say = [&](const std::string &line) {
        if (options.progress) options.progress(line);
    };
    const std::string name = inputs.size() == 1 ? inputs[0] : inputs[0] + " and others";
    search_tally tally;
    const std::vector<std::string> files = dicom_files(inputs, &tally);
    if (files.empty()) {
        // Files that were there but could not be opened are told apart from a place with no DICOM
        // in it, since the user can mend the permissions.
        if (tally.denied > 0) {
            refuse("'" + name +
                   "' holds no DICOM files that can be read: " + std::to_string(tally.denied) +
                   " could not be read (permission denied), such as '" + tally.first_denied + "'");
        }
        refuse("'" + name + "' holds no DICOM files");
    }
    say("reading DICOM: " + std::to_string(files.size()) + " file(s) in '" + name + "'" +
        tally.text());
    phase_done("find the DICOM files");

    std::vector<slice_header> headers = read_headers(files);
    phase_done("DICOM headers");
    std::string skipped_note;
    std::vector<stack> stacks = split_stacks(group_series(headers, name, &skipped_note));
    const std::vector<size_t> candidates = stack_candidates(stacks, options.series, name, say);
    if (!skipped_note.empty()) say(skipped_note);
    // The largest series that can be read; the larger ones that cannot are
    // said, with why.  A series asked for by number is read or refused.
    scan_image out;
    // Counts from 0, while the numbers shown to the user and taken in options.series count from 1.
    size_t chosen = candidates.front();
    slice_step step;
    std::vector<std::string> not_taken;
    for (size_t k = 0; k < candidates.size(); ++k) {
        chosen = candidates[k];
        std::vector<std::string> notes;
        try {
            step = check_stack(&stacks[chosen], &notes, skipped_note.empty());
        } catch (const scan_error &e) {
            // The last candidate has failed too. If it was the only one, its own error goes on
            // unchanged; otherwise the message gives the reason of the first one tried. With
            // candidates 2 and 0 both failing, the user reads why series 3 was refused.
            if (k + 1 == candidates.size()) {
                if (not_taken.empty()) throw;
                refuse("no series of '" + name + "' can be read: " + not_taken.front());
            }
            not_taken.push_back("series " + std::to_string(chosen + 1) + ": " + e.what());
            continue;
        }
        // Copied only after the check has passed, so the notes of a refused stack are dropped with
        // it.
        out.notes = notes;
        break;
    }
    // Said only once a stack has been taken; when none can be, the exception carries the reason
    // instead.
    for (const std::string &why : not_taken) say("not taking " + why);
    if (stacks.size() > 1) {
        say("taking series " + std::to_string(chosen + 1) +
            (options.series > 0 ? ""
             : not_taken.empty()
                 ? ", the largest (choose another with --series N)"
                 : ", the largest that can be read (choose another with --series N)"));
    }
    // The same object that check_stack was given by pointer, so whatever the check changed in it
    // holds for the steps below.
    stack &s = stacks[chosen];
    decode_samples(s, name, say, &out);
    phase_done("clean the stored bits");
    rescale(s, name, &out);
    const slice_header &first = s.slices.front();
    place(first, step, &out);
    out.units = first.units == "GY" ? "Gy" : first.units;
    const std::string which = stacks.size() > 1 ? ", series " + std::to_string(chosen + 1) +
                                                      " of " + std::to_string(stacks.size())
                                                : "";
    // Built last because it quotes the type and dims that the calls above fill in; a fresh
    // scan_image would read as uint8 with 0 slices.
    out.description = std::string(sample_name(out.type)) + ", DICOM " +
                      (first.modality.empty() ? "" : first.modality + " ") +
                      (first.frames > 1 ? "multi-frame" : "series") + ", " +
                      std::to_string(out.dims[2]) + " slice(s)" + which;
    return out;
}

}  // namespace

// The module's entry point (dicom_module.cpp): what read_dicom_scan returns or
// throws, with the exceptions passed back as values.
extern "C" __attribute__((visibility("default"))) int voxsurf_read_dicom_scan(
    const std::vector<std::string> &inputs, const dicom_options &options, scan_image *out,
    std::string *why) {
    // read_series runs inside the wrapper, so *out is assigned only when it returns. A refusal
    // sets *why, while running out of memory is told by the result code alone.
    return dicom_module_call(out, why, [&] { return read_series(inputs, options); });
}
