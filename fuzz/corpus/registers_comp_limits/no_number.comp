h
cfast 120
leak pF
cslow0 30
