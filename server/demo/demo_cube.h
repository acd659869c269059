// The demo sales cube shipped with the server: application Outlet, database Sales.
// Dimensions Period (time, dense), Measures (accounts, dense), Area (regions and states),
// Product (categories, families, items) and Channel; 253,440 level-0 cells generated
// deterministically with seasonal, regional and channel structure, small noise and the planted
// deviations listed in server/README.md.
#ifndef VARSIFT_SERVER_DEMO_CUBE_H_
#define VARSIFT_SERVER_DEMO_CUBE_H_

#include <ostream>

namespace varsift::server::demo {

// Writes the outline in the parent-child text format.
void WriteDemoOutline(std::ostream& out);
// Writes the level-0 cells as CSV; returns the number of cells.
long WriteDemoData(std::ostream& out);

}  // namespace varsift::server::demo

#endif  // VARSIFT_SERVER_DEMO_CUBE_H_
