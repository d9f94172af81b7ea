// The picture of corvane-report: one self-contained SVG file (no scripts,
// no fonts or images from elsewhere) with the terms removed over bins of p
// beside Mertens' expectation, the terms left against p, and the summary.
#pragma once
#include <string>
#include <vector>

#include "tools/report_model.h"

// The whole document. title heads it; the summary lines stand below the
// two plots.
std::string report_svg(const std::string& title, const report_figures& figures,
                       const std::vector<std::string>& summary);
