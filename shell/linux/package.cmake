# The Debian package of the desktop application (`make package`): the shell,
# its desktop entry and its icons in the standard places. The libraries it
# links come from dpkg-shlibdeps; what it loads at run time (the GStreamer
# plugins that play the stage's videos, H.264 included) is named here.
set(APP_ID vov.evadovozureve.dovoderad)

install(TARGETS kelvor-presenter RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/${APP_ID}.desktop DESTINATION share/applications)
foreach(icon IN ITEMS "32x32:32x32" "64x64:64x64" "128x128:128x128" "128x128@2x:256x256")
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/../icons/${file}.png
    DESTINATION share/icons/hicolor/${size}/apps RENAME ${APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/interface/public/brand/kelvor-mark.svg
  DESTINATION share/icons/hicolor/scalable/apps RENAME ${APP_ID}.svg)

# cpack installs before it packs; only the shell need be built for that.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME kelvor-presenter)
set(CPACK_PACKAGE_VENDOR "Kelvor Zuzozeviz")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelvor Zuzozeviz maintainers <maintainers@kelvor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvor Zuzozeviz, the portfolio presenter for sales reps")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Shows a team's portfolio (videos, decks and images) in meetings from copies kept on\nthe laptop, with a second window for the audience's screen.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, ca-certificates")
# The sign-in is kept in the desktop's keyring (the Secret Service).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_STRIP_FILES ON)
include(CPack)
