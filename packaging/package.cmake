# The Debian package of everything installed (scripts/package builds it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pontra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PONTRA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "carry TCP connections between two computers through an instant messenger")
# CPack puts the summary in front as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A gateway for two people on two computers, each beside an instant messenger:
the copy in client mode listens on 127.0.0.1:2401, the copy in server mode
connects to the real service on its own machine (a CVS pserver). Every TCP
connection travels through the messenger's application streams.

The package holds pontra (the gateway with its window), pontra-headless (the
gateway without a window, for a server), pontractl (control from scripts),
the messengers xmppmessenger (an XMPP account) and skypesim (a stand-in for
trials on one machine), and systemd user units for the services.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PONTRA_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PONTRA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only the Japanese texts need a font with Japanese letters; without one the windows show English.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-ipafont-gothic | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cvs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
