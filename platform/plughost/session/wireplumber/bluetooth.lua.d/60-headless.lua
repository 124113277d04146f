-- No Bluetooth in a headless private session (the monitor wants the system bus).
bluez_monitor.enabled = false
