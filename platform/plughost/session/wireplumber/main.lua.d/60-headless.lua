-- A session without a D-Bus session bus and without sound, video or camera
-- hardware: device reservation and the portal check need the bus (WirePlumber
-- exits at once without it), and the hardware monitors have nothing to find.
-- Sorts after the stock 50-* settings and before 90-enable-all.lua.
alsa_monitor.enabled = false
alsa_monitor.properties["alsa.reserve"] = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
