# The portable build's link: included by CMakeLists.txt after the pkg-config modules
# are found in the sysroot.
#
# Each module links by its static flags (pkg-config --static), in their order. The
# sysroot holds no development .so of a bundled library, so every -l there resolves to
# an archive; what remains shared is glibc's own (-lpthread, -ldl, -lm, -lrt). libstdc++
# and libgcc are this compiler's, linked in; ICU's -lstdc++ would pull the shared one.
foreach(mod RE2 SQLITE3 UTF8PROC ICU CURL LIBBPF)
  set(flags ${${mod}_STATIC_LDFLAGS})
  list(REMOVE_ITEM flags -lstdc++ -lgcc_s)
  set_property(TARGET PkgConfig::${mod} PROPERTY INTERFACE_LINK_LIBRARIES ${flags})
endforeach()

# fmt and nlohmann_json are header-only here, from this machine's development packages
# (copied so that the host's /usr/include, with its newer glibc headers, is never on the
# include path).
set(MW_PORTABLE_INCLUDE ${CMAKE_BINARY_DIR}/portable-include)
foreach(dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "portable build: /usr/include/${dir} missing (scripts/install-deps build)")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${MW_PORTABLE_INCLUDE})
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${MW_PORTABLE_INCLUDE}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                              ${MW_PORTABLE_INCLUDE})

# The three symbols this compiler's static libstdc++ and libgcc reach that glibc 2.31
# lacks, and the versions that keep the floor at 2.28 (packaging/dist/glibc_floor.c): an object library, so that its objects are in
# the executable itself whatever the order of the archives after it. No lazy binding of
# what remains shared.
add_library(mw_glibc_floor OBJECT ${CMAKE_SOURCE_DIR}/packaging/dist/glibc_floor.c)
set_target_properties(mw_glibc_floor PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Werror")
# The C library's start files and libraries from the sysroot first (-B, -L): this
# compiler's own search puts the build machine's /usr/lib/x86_64-linux-gnu before the
# sysroot's, and glibc 2.34's Scrt1.o hands the start routine no initialiser, which glibc
# before 2.34 takes as none to run: no constructor of the program's ran on Debian 11.
# log, pow and pthread_cond_clockwait are sent to that file's versions, which need glibc
# 2.28 at most (EL8).
add_link_options(-B${MW_SYSROOT}/usr/lib/x86_64-linux-gnu/ -L${MW_SYSROOT}/usr/lib/x86_64-linux-gnu
                 -L${MW_SYSROOT}/lib/x86_64-linux-gnu
                 -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,-z,relro,-z,now
                 -Wl,--wrap=log,--wrap=pow,--wrap=pthread_cond_clockwait)

# Its checks, run by scripts/dist/make-dist here and by scripts/dist/test-roots in each
# root (packaging/dist/glibc_floor_test.c).
add_executable(mw_glibc_floor_test ${CMAKE_SOURCE_DIR}/packaging/dist/glibc_floor_test.c)
set_target_properties(mw_glibc_floor_test PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Werror;-fno-builtin")
target_link_libraries(mw_glibc_floor_test PRIVATE mw_glibc_floor m pthread dl)
