// Boost.URL compiled once into the program, where no library of it is
// installed (the Windows build).
#include <boost/url/src.hpp>
