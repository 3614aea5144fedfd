// usart-probe: a fixture for the simulated Uno's serial receiver. USART0 at 115200 baud (U2X,
// UBRR0 16), 8N1, polled, no interrupt: for the first 200 ms nothing is read, so whatever
// arrives meanwhile waits in the receiver's own buffer; from then on each frame the receiver
// holds is sent back as two bytes, UCSR0A's error flags (FE0, DOR0, UPE0) and the data.
#include <avr/io.h>

static void send(uint8_t byte)
{
    while (!(UCSR0A & (1 << UDRE0))) {
    }
    UDR0 = byte;
}

void setup()
{
    UCSR0A = 1 << U2X0;
    UBRR0 = 16;
    UCSR0C = (1 << UCSZ01) | (1 << UCSZ00);
    UCSR0B = (1 << RXEN0) | (1 << TXEN0);
    delay(200);
}

void loop()
{
    while (UCSR0A & (1 << RXC0)) {
        const uint8_t flags = UCSR0A & ((1 << FE0) | (1 << DOR0) | (1 << UPE0));
        const uint8_t data = UDR0;
        send(flags);
        send(data);
    }
}
