# The driver's sources, shared by the image build and the host test build.
set(DRIVER_SOURCES
  ${PROJECT_SOURCE_DIR}/core/DriverEntry.cpp
  ${PROJECT_SOURCE_DIR}/core/SataController.cpp
  ${PROJECT_SOURCE_DIR}/platform/BootServices.cpp
  ${PROJECT_SOURCE_DIR}/publication/AhciDevice.cpp
  ${PROJECT_SOURCE_DIR}/publication/DevicePathNode.cpp
  ${PROJECT_SOURCE_DIR}/publication/Pool.cpp
  ${PROJECT_SOURCE_DIR}/serial/SerialUart.cpp
)
