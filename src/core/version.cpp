// The program's version (core/launcher.hpp declares it), given by the build: the package's
// version; "dev" when the build gives none. Compiled alone with it, and without the shared
// precompiled header, so that a build of another version compiles this file only.
namespace bureau {

extern const char* const version;
#ifdef BUREAU_VERSION
const char* const version = BUREAU_VERSION;
#else
const char* const version = "dev";
#endif

}  // namespace bureau
