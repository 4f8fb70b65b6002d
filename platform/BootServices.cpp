/*
 * Holds the single definition of the shared boot-services pointer, null until DriverEntry assigns
 * it.
 */
#include "platform/Uefi.h"

EFI_BOOT_SERVICES *mBootServices;
