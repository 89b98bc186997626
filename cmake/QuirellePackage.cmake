# The Debian package (`make package`): what `cmake --install` installs, under /usr, with its
# Depends computed by dpkg-shlibdeps from the programs and libraries in it. The libraries the
# programs load only when a feature needs them (libcurl, Little CMS, SANE, libgphoto2 and the
# readers' image libraries) are not linked, so dpkg-shlibdeps cannot see them: they are
# Recommends, and a machine without one of them runs everything but that feature.
include(GNUInstallDirs)

set(QUIRELLE_PACKAGE_MAINTAINER "The Quirelle developers <quirelle@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

# Directories made by the install get the usual permissions whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The copyright file and the changelog every Debian package carries, in /usr/share/doc/quirelle.
set(QUIRELLE_DEBIAN_DOC ${CMAKE_BINARY_DIR}/package-doc)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(changelog_date_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP changelog_date_epoch "%s" UTC)
endif()
execute_process(COMMAND date -u -R -d @${changelog_date_epoch} OUTPUT_VARIABLE QUIRELLE_CHANGELOG_DATE
  OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${PROJECT_SOURCE_DIR}/tools/package/changelog.in ${QUIRELLE_DEBIAN_DOC}/changelog @ONLY)
add_custom_command(OUTPUT ${QUIRELLE_DEBIAN_DOC}/changelog.gz
  COMMAND gzip -9nkf ${QUIRELLE_DEBIAN_DOC}/changelog
  DEPENDS ${QUIRELLE_DEBIAN_DOC}/changelog
  COMMENT "Compressing the package changelog" VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${QUIRELLE_DEBIAN_DOC}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/tools/package/copyright ${QUIRELLE_DEBIAN_DOC}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quirelle)
# The sample images, to try the converter on (the demo documents of `make run`).
install(FILES ${PROJECT_SOURCE_DIR}/samples/README.md ${PROJECT_SOURCE_DIR}/samples/hibiscus.jpeg
  ${PROJECT_SOURCE_DIR}/samples/scanned-letter.pbm ${PROJECT_SOURCE_DIR}/samples/drawing.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quirelle/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quirelle)
set(CPACK_PACKAGE_VENDOR "The Quirelle developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn images, scans and photos into one PDF or PostScript document")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quirelle makes one multi-page PDF 1.4 or PostScript Level 2 document from
images: files of many formats (JPEG, TIFF, PNG, GIF, BMP, PCX, Targa, PNM,
icons, HEIF, WebP, JPEG 2000, camera raw and more), sheets from a scanner
(through SANE, also from a document feeder and on both sides) and the pictures
of cameras and phones. Every image becomes one page, scaled to fit the paper.
.
The package holds the wizard (quirelle), the command-line converter
(quirelle-convert), the TWAIN source manager the programs reach scanners
through, with its dialog and its SANE helper program, manual pages, shell
completions for bash, zsh and fish, and the help page.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUIRELLE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libcurl4, liblcms2-2, libsane1, libgphoto2-6, libheif1, libwebp7, libwebpdemux2, libopenjp2-7, libraw20")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sane-utils")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
