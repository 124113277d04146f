# Shared by the dunmere benchmarks (sourced): khal as the reference listing.

# khal_config STORE DIR: writes DIR/khal.conf for every calendar folder of the vdir STORE, in UTC,
# with its cache in DIR.
khal_config() {
  local store=$1 dir=$2
  {
    echo "[calendars]"
    for cal in "$store"/*/; do
      printf '[[%s]]\npath = %s\ntype = calendar\n' "$(basename "$cal")" "$cal"
    done
    cat <<CONF
[locale]
timeformat = %H:%M
dateformat = %Y-%m-%d
longdateformat = %Y-%m-%d
datetimeformat = %Y-%m-%d %H:%M
longdatetimeformat = %Y-%m-%d %H:%M
local_timezone = UTC
default_timezone = UTC
[sqlite]
path = $dir/khal.db
CONF
  } >"$dir/khal.conf"
}
