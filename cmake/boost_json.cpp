// Boost.JSON compiled into the project, for builds whose standard library
// differs from the one the system's Boost.JSON library was built against.
#include <boost/json/src.hpp>
