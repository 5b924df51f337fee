#!/bin/sh
# Prints the Windows-to-IANA zone names the date library wants beside its tzdata on Windows
# (it reads them to tell the machine's own zone), for the zones the settings offer.
cat <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<supplementalData>
	<windowsZones>
		<mapTimezones otherVersion="7e11800" typeVersion="2021a">
			<mapZone other="Tokyo Standard Time" territory="001" type="Asia/Tokyo"/>
			<mapZone other="Tokyo Standard Time" territory="JP" type="Asia/Tokyo"/>
			<mapZone other="Korea Standard Time" territory="001" type="Asia/Seoul"/>
			<mapZone other="China Standard Time" territory="001" type="Asia/Shanghai"/>
			<mapZone other="Singapore Standard Time" territory="001" type="Asia/Singapore"/>
			<mapZone other="GMT Standard Time" territory="001" type="Europe/London"/>
			<mapZone other="Pacific Standard Time" territory="001" type="America/Los_Angeles"/>
			<mapZone other="Eastern Standard Time" territory="001" type="America/New_York"/>
			<mapZone other="UTC" territory="001" type="Etc/UTC"/>
		</mapTimezones>
	</windowsZones>
</supplementalData>
XML
