limits
cfast 150 pF
cslow0 30
cslow0 40
leak_fine 2
CFAST 9
chans 8
slots 2
jp_min -1.5e2
jp_max +300
rseries	2000