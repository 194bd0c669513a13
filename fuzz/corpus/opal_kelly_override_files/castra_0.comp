comp
cfast 200
slots 3
chans 48
leak .5
